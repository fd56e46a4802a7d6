/*
 * Reads root's "Application" channel back line by line, the previous file and then the current
 * one, to answer the tests' questions: how often a text occurs, which lines are the service's
 * records (those naming TavroService), which of those come after a marker record, and how many
 * records and bytes fall within a time window. Every public function rereads both files from the
 * start, so no state is shared between calls.
 */
#include "ChannelRecords.h"

#include "platform/EventLog.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <string_view>

namespace servicelab {

namespace {

// Every line of root's channel, the previous file first.
void forEachLine(const std::function<void(const std::string&)>& onLine) {
    const auto file = platform::eventlog::channelFile("Application");
    // The previous file goes first so that records come oldest first; a file that cannot be opened
    // adds no lines.
    for (const auto& path : {platform::eventlog::previousFile(file), file}) {
        std::ifstream records(path);
        for (std::string line; std::getline(records, line);) {
            onLine(line);
        }
    }
}

bool isServiceRecord(const std::string& line) {
    return line.find("Name=\"TavroService\"") != std::string::npos;
}

} // namespace

std::size_t timesLogged(const std::string& text) {
    std::size_t count = 0;
    forEachLine([&](const std::string& line) {
        // Searching again from at + 1 counts overlapping matches: "aa" in "aaa" counts 2.
        for (std::size_t at = line.find(text); at != std::string::npos; at = line.find(text, at + 1)) {
            ++count;
        }
    });
    return count;
}

std::string firstServiceRecord() {
    std::string first;
    forEachLine([&](const std::string& line) {
        if (first.empty() && isServiceRecord(line)) {
            first = line;
        }
    });
    return first;
}

std::vector<std::string> serviceRecords() {
    std::vector<std::string> records;
    forEachLine([&](const std::string& line) {
        if (isServiceRecord(line)) {
            records.push_back(line);
        }
    });
    return records;
}

std::vector<std::string> serviceRecordsAfter(const std::string& marker) {
    std::vector<std::string> records = serviceRecords();
    const auto at = std::find_if(records.begin(), records.end(),
                                 [&](const std::string& record) { return record.find(marker) != std::string::npos; });
    if (at != records.end()) {
        // The marker's own record is removed as well; when no record holds the marker, nothing is
        // removed.
        records.erase(records.begin(), at + 1);
    }
    return records;
}

std::size_t recordsAfter(const std::string& marker) {
    return serviceRecordsAfter(marker).size();
}

ChannelCost serviceCostBetween(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to) {
    constexpr std::string_view timeAttribute = "SystemTime=\"";
    ChannelCost cost;
    forEachLine([&](const std::string& line) {
        const auto at = line.find(timeAttribute);
        if (!isServiceRecord(line) || at == std::string::npos) {
            return;
        }
        const auto start = at + timeAttribute.size();
        const auto time =
            platform::eventlog::parseSystemTime(std::string_view(line).substr(start, line.find('"', start) - start));
        // A line whose time does not parse is skipped.
        if (time && *time >= from && *time < to) {
            ++cost.records;
            // The + 1 counts the line end that getline strips.
            cost.bytes += line.size() + 1;
        }
    });
    return cost;
}

} // namespace servicelab
