// Arbitrary bytes in the files two non-root writers keep beside a channel (<uid>.log and <uid>.log.1) and in root's
// channel file, read back by the event-log query, which reads the writers' files backward in blocks within one
// budget for all. Besides the sanitizers:
// - every record passed on is a whole line of one of the files, and no more often than it stands in them;
// - records come in time order, on a tie root's first, then by uid; a writer's record counts at most as new as its
//   file's last change (st_ctim), and one without a time as the writer's record with a time before it;
// - what is taken of the writers' files stays within their budget and one block, and so does what is read of them,
//   whether anything is kept or not;
// - what is passed over is said in a few distinct lines, however many lines the files hold;
// - when the writers' files are smaller than their budget, none of their records with a readable time at or after
//   the query's start is dropped (past the last line that tells of a time before it);
// - past the budget, the newest records of all writers together are kept: a kept record older than one passed over
//   lies in the last block read of its writer, so within one file and one block.
// The files are built from pieces and a repeated body, so that small inputs reach the channel's smallest size.
#include "FuzzInput.h"
#include "platform/EventLog.h"
#include "platform/LogLine.h"
#include "platform/Registry.h"

#include <QSettings>
#include <algorithm>
#include <array>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

namespace eventlog = platform::eventlog;
using TimePoint = std::chrono::system_clock::time_point;

constexpr std::string_view channel = "FuzzWriters";
constexpr std::string_view provider = "TavroFuzz";
constexpr std::uint64_t channelSize = 1024 * 1024; // the smallest a channel's setting allows
constexpr std::uint64_t largestFile = 2 * 1024 * 1024;
// A block of a writer's file, and how far back it may reach for the start of a record it cuts.
constexpr std::uint64_t oneBlock = 64 * 1024 + eventlog::maxRecordSize;
// Lines at most this long make the reading's own bounds tight: a block reaches back at most one such line.
constexpr std::size_t shortLine = 4096;
// What the query holds per record beside its bytes, generously.
constexpr std::uint64_t heldPerRecord = 64;
// Each file says at most: not read, older part passed over, too long, unparsable, unreadable time; and the query at
// most that writers were passed over (twice) and that more writers' files were.
constexpr std::size_t filesMade = 5;
constexpr std::size_t mostSkipLines = 5 * filesMade + 3;

// Root's channel file, then each writer's previous and current file.
enum FileIndex : std::size_t { Root, FirstPrevious, FirstCurrent, SecondPrevious, SecondCurrent };

// A file's bytes: a head, a body repeated (up to 239 times, or, rarely, thousands of times), a tail.
std::string fileBytes(FuzzInput& in) {
    std::string bytes = in.piece(4096);
    const std::string body = in.piece(4096);
    const uint8_t count = in.byte();
    if (!body.empty()) {
        const std::uint64_t times = std::min<std::uint64_t>(
            count < 0xf0 ? count : static_cast<std::uint64_t>((count & 0x0f) + 1) << 10, largestFile / body.size());
        bytes.reserve(bytes.size() + times * body.size() + 4096);
        for (std::uint64_t i = 0; i < times; ++i) {
            bytes += body;
        }
    }
    bytes += in.piece(4096);
    return bytes;
}

std::vector<std::string_view> linesOf(std::string_view bytes) {
    std::vector<std::string_view> lines;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        lines.push_back(bytes.substr(0, end));
        bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    }
    return lines;
}

// The value of an attribute in the first such element, as a record's reader finds it.
std::optional<std::string_view> attributeOf(std::string_view xml, std::string_view element, std::string_view name) {
    const std::size_t at = xml.find(element);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t close = xml.find('>', at);
    const auto tag = xml.substr(at, close == std::string_view::npos ? std::string_view::npos : close - at);
    const std::size_t key = tag.find(name);
    if (key == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t open = key + name.size();
    const std::size_t end = tag.find('"', open);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return tag.substr(open, end - open);
}

// What a line is to a query of the provider, where that is plain to see.
struct Seen {
    enum class Kind { NotOurs, Unsure, Timeless, Timed } kind;
    TimePoint time{};
};

Seen see(std::string_view line) {
    if (line.size() > eventlog::maxRecordSize || !line.starts_with("<Event") || !line.ends_with("</Event>")) {
        return {Seen::Kind::NotOurs};
    }
    const auto name = attributeOf(line, "<Provider", "Name=\"");
    if (!name) {
        return {Seen::Kind::NotOurs};
    }
    if (name->find('&') != std::string_view::npos) {
        return {Seen::Kind::Unsure}; // escaped: it may name the provider
    }
    if (*name != provider) {
        return {Seen::Kind::NotOurs};
    }
    const auto timeText = attributeOf(line, "<TimeCreated", "SystemTime=\"");
    if (!timeText) {
        return {Seen::Kind::Timeless};
    }
    const auto time = eventlog::parseSystemTime(*timeText);
    return time ? Seen{Seen::Kind::Timed, *time} : Seen{Seen::Kind::NotOurs};
}

// Any time a line tells of, as the writers' reader takes it to see how far back a block reaches.
std::optional<TimePoint> anyTime(std::string_view line) {
    if (line.size() > eventlog::maxRecordSize || !line.starts_with("<Event") || !line.ends_with("</Event>")) {
        return std::nullopt;
    }
    const auto timeText = attributeOf(line, "<TimeCreated", "SystemTime=\"");
    return timeText ? eventlog::parseSystemTime(*timeText) : std::nullopt;
}

long long bytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    for (std::string line; std::getline(io, line);) {
        if (line.rfind("rchar:", 0) == 0) {
            return std::stoll(line.substr(6));
        }
    }
    return -1;
}

TimePoint changeTime(const std::filesystem::path& path) {
    struct stat st {};
    FUZZ_CHECK(::stat(path.c_str(), &st) == 0);
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(st.st_ctim.tv_sec) +
                                                                     std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
}

bool writeFile(const std::filesystem::path& path, const std::string& bytes, uid_t owner, std::uint32_t changed) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    const bool owned = owner == ::geteuid() || ::fchown(fd, owner, owner) == 0;
    const timespec times[2] = {{changed, 0}, {changed, 0}};
    ::futimens(fd, times);
    ::close(fd);
    return owned;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::setLogLineSink([](std::string_view, platform::LogSeverity, std::string_view) {});
    // run-harnesses gives each harness a throw-away state folder; elsewhere, a private one.
    if (qEnvironmentVariableIsEmpty("TAVRO_STATE_DIR")) {
        char folder[] = "/tmp/fuzz-eventlog-writers-XXXXXX";
        FUZZ_CHECK(::mkdtemp(folder) != nullptr);
        qputenv("TAVRO_STATE_DIR", folder);
    }
    // The smallest channel, so that the writers' budget is reached by a few megabytes.
    platform::openRegistryPath(QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\") +
                               QString::fromUtf8(channel.data(), static_cast<qsizetype>(channel.size())))
        ->setValue(QStringLiteral("MaxSize"), static_cast<qulonglong>(channelSize));
    FUZZ_CHECK(eventlog::maxReadSize(channel) == channelSize / 2 + eventlog::maxRecordSize);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const auto since = eventlog::parseSystemTime(in.until('\n')).value_or(TimePoint::min());
    const uint8_t present = in.byte();
    // Two writers; the folder is root's, so without root there are none.
    const bool root = ::geteuid() == 0;
    std::array<uid_t, 2> uids{1000u + in.byte(), 1000u + in.byte()};
    if (uids[1] == uids[0]) {
        ++uids[1];
    }
    const std::array<std::uint32_t, 2> changed{in.u32(), in.u32()};

    std::array<std::string, filesMade> files;
    for (std::size_t i = 0; i < filesMade; ++i) {
        if (present & (1u << i)) {
            files[i] = fileBytes(in);
        }
    }
    const auto channelPath = eventlog::channelFile(channel);
    const auto folder = eventlog::writerFolder(channel);
    std::filesystem::remove_all(folder);
    std::filesystem::remove(eventlog::previousFile(channelPath));
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    if (present & 1u) {
        std::ofstream out(channelPath, std::ios::binary | std::ios::trunc);
        out.write(files[Root].data(), static_cast<std::streamsize>(files[Root].size()));
    } else {
        std::filesystem::remove(channelPath);
    }
    bool writers = false;
    for (std::size_t i = FirstPrevious; i < filesMade; ++i) {
        const std::size_t writer = (i - FirstPrevious) / 2;
        if (!root || !(present & (1u << i))) {
            files[i].clear();
            continue;
        }
        const auto path = eventlog::writerFile(channel, uids[writer]);
        FUZZ_CHECK(
            writeFile(i % 2 == 1 ? eventlog::previousFile(path) : path, files[i], uids[writer], changed[writer]));
        writers = true;
    }

    // The kernel's time of each writer's file's last change: none of its records counts as newer.
    std::array<TimePoint, filesMade> capOf{};
    for (std::size_t i = FirstPrevious; i < filesMade; ++i) {
        if (root && (present & (1u << i))) {
            const auto path = eventlog::writerFile(channel, uids[(i - FirstPrevious) / 2]);
            capOf[i] = changeTime(i % 2 == 1 ? eventlog::previousFile(path) : path);
        }
    }

    // Where each line stands: how often in root's file and in the writers', and in which source (bit 0 root, bit 1
    // the lower uid, bit 2 the higher).
    std::unordered_map<std::string_view, std::uint64_t> inRoot;
    std::unordered_map<std::string_view, std::uint64_t> inWriters;
    std::unordered_map<std::string_view, unsigned> sources;
    std::uint64_t writersHeld = 0;
    bool writerFileCut = false;
    bool rootOrdered = true;
    TimePoint rootLast{};
    std::size_t longestWriterLine = 0;
    // Each writer's lines in order, previous file first, with their file and the time a query gives them.
    struct WriterLine {
        std::string_view line;
        std::size_t file;
        Seen seen;
        std::optional<TimePoint> anyTime; // any time the line tells of, capped as a record's
    };
    std::array<std::vector<WriterLine>, 2> sequence;
    for (std::size_t i = 0; i < filesMade; ++i) {
        const uid_t uid = i == Root ? 0 : uids[(i - FirstPrevious) / 2];
        const unsigned source = i == Root ? 1u : uid == std::min(uids[0], uids[1]) ? 2u : 4u;
        writerFileCut = writerFileCut || (i != Root && files[i].size() > eventlog::maxReadSize(channel));
        for (const auto line : linesOf(files[i])) {
            ++(i == Root ? inRoot : inWriters)[line];
            sources[line] |= source;
            Seen seen = see(line);
            if (i == Root) {
                // Root's file is read forward and merged as it stands: its order is the output's only when its own
                // record times are in order (and none is older than a record without one, taken at the epoch).
                rootOrdered = rootOrdered && seen.kind != Seen::Kind::Unsure &&
                              (seen.kind != Seen::Kind::Timed || (seen.time >= rootLast && seen.time >= TimePoint{}));
                rootLast = seen.kind == Seen::Kind::Timed ? seen.time : rootLast;
                continue;
            }
            auto time = anyTime(line);
            if (time) {
                time = std::min(*time, capOf[i]);
            }
            if (seen.kind == Seen::Kind::Timed) {
                seen.time = std::min(seen.time, capOf[i]);
            }
            sequence[source == 2u ? 0 : 1].push_back({line, i, seen, time});
            writersHeld += line.size() + 1 + heldPerRecord;
            longestWriterLine = std::max(longestWriterLine, line.size());
        }
    }
    const bool withinBudget = writers && !writerFileCut && 2 * writersHeld < eventlog::maxWritersReadSize(channel);

    // The time each record is ordered by, where a line has one time wherever it stands: root's own, a writer's record
    // capped by its file's change, and (when the writers' files are read whole from the start of time) a writer's
    // record without a time the one of the writer's record with a time before it, or the epoch.
    std::unordered_map<std::string_view, std::optional<TimePoint>> timeOf;
    const auto give = [&timeOf](std::string_view line, TimePoint time) {
        const auto [at, added] = timeOf.emplace(line, time);
        if (!added && at->second != time) {
            at->second.reset();
        }
    };
    for (const auto line : linesOf(files[Root])) {
        if (const Seen seen = see(line); seen.kind == Seen::Kind::Timed) {
            give(line, seen.time);
        } else {
            timeOf[line].reset(); // root's record without a time takes the one of root's record before it
        }
    }
    for (const auto& lines : sequence) {
        const bool unsure = std::any_of(lines.begin(), lines.end(),
                                        [](const WriterLine& l) { return l.seen.kind == Seen::Kind::Unsure; });
        std::optional<TimePoint> before;
        for (const auto& l : lines) {
            if (l.seen.kind == Seen::Kind::Timed) {
                give(l.line, l.seen.time);
                before = l.seen.time;
            } else if (l.seen.kind == Seen::Kind::Timeless) {
                if (withinBudget && since == TimePoint::min() && !unsure) {
                    give(l.line, before.value_or(TimePoint{}));
                } else {
                    timeOf[l.line].reset();
                }
            }
        }
    }

    std::vector<std::string> records;
    std::vector<std::string> skipped;
    const long long readBefore = bytesReadSoFar();
    const bool read = eventlog::query(
        channel, provider, since, [&](std::string_view xml) { records.emplace_back(xml); },
        [&](std::string_view reason) { skipped.emplace_back(reason); });
    const long long readDuring = bytesReadSoFar() - readBefore;
    FUZZ_CHECK(read);

    // Whole lines of the files, each no more often than it stands there; what is not root's is the writers'.
    std::uint64_t writersTaken = 0;
    std::unordered_map<std::string_view, std::uint64_t> cameOut;
    for (const auto& xml : records) {
        FUZZ_CHECK(xml.starts_with("<Event") && xml.ends_with("</Event>"));
        FUZZ_CHECK(xml.find('\n') == std::string::npos);
        const std::string_view line = xml;
        ++cameOut[line];
        if (const auto found = inRoot.find(line); found != inRoot.end() && found->second > 0) {
            --found->second;
            continue;
        }
        const auto found = inWriters.find(line);
        if (found == inWriters.end() || found->second == 0) {
            std::fprintf(stderr, "record no file holds (so often): %.300s\n", xml.c_str());
        }
        FUZZ_CHECK(found != inWriters.end() && found->second > 0);
        --found->second;
        writersTaken += xml.size();
    }

    // Time order; on a tie root's records, then the lower uid's, then the higher uid's.
    if (rootOrdered) {
        std::optional<TimePoint> last;
        int rankAtLast = -1;
        for (const auto& xml : records) {
            const auto known = timeOf.find(xml);
            if (known == timeOf.end() || !known->second) {
                continue;
            }
            const TimePoint time = *known->second;
            const unsigned source = sources[xml];
            const int rank = source == 1u ? 0 : source == 2u ? 1 : source == 4u ? 2 : -1;
            if (last && time < *last) {
                std::fprintf(stderr, "record out of time order: %.300s\n", xml.c_str());
            }
            FUZZ_CHECK(!last || time >= *last);
            if (!last || time > *last) {
                rankAtLast = -1;
            }
            if (rank >= 0 && rank < rankAtLast) {
                std::fprintf(stderr, "record out of order on a tie: %.300s\n", xml.c_str());
            }
            FUZZ_CHECK(rank < 0 || rank >= rankAtLast);
            rankAtLast = std::max(rankAtLast, rank);
            last = time;
        }
    }

    // The writers' budget, and one block past it.
    if (writersTaken > eventlog::maxWritersReadSize(channel) + oneBlock) {
        std::fprintf(stderr, "%llu bytes taken of the writers' files\n", static_cast<unsigned long long>(writersTaken));
    }
    FUZZ_CHECK(writersTaken <= eventlog::maxWritersReadSize(channel) + oneBlock);

    // What is read of the writers' files stays within their budget too, kept or not: with short lines, one block past
    // it, what finding a line's start reads again, and root's file.
    if (longestWriterLine <= shortLine && readBefore >= 0) {
        const auto bound =
            static_cast<long long>(eventlog::maxWritersReadSize(channel) + (1 << 20) + files[Root].size());
        if (readDuring > bound) {
            std::fprintf(stderr, "%lld bytes read, more than %lld\n", readDuring, bound);
        }
        FUZZ_CHECK(readDuring <= bound);
    }

    // A few lines, each said once.
    if (skipped.size() > mostSkipLines) {
        std::fprintf(stderr, "%zu lines passed over said, first: %s\n", skipped.size(), skipped.front().c_str());
    }
    FUZZ_CHECK(skipped.size() <= mostSkipLines);
    FUZZ_CHECK(std::set<std::string>(skipped.begin(), skipped.end()).size() == skipped.size());

    // Writers' files well within the budget lose no record with a readable time at or after the start, past the last
    // line of its writer that tells of an earlier time (where the reading of that writer may stop).
    if (withinBudget) {
        std::unordered_map<std::string_view, std::uint64_t> mustComeOut;
        for (const auto& lines : sequence) {
            std::size_t from = 0;
            for (std::size_t at = 0; at < lines.size(); ++at) {
                if (lines[at].anyTime && *lines[at].anyTime < since) {
                    from = at + 1;
                }
            }
            for (std::size_t at = from; at < lines.size(); ++at) {
                if (lines[at].seen.kind == Seen::Kind::Timed && lines[at].seen.time >= since) {
                    ++mustComeOut[lines[at].line];
                }
            }
        }
        for (const auto& [line, count] : mustComeOut) {
            if (cameOut[line] < count) {
                std::fprintf(stderr, "record dropped: %.300s\n", std::string(line).c_str());
            }
            FUZZ_CHECK(cameOut[line] >= count);
        }
    }

    // Past the budget, with every writer's line a short record of its own with a time, in time order: what is kept of
    // each writer is the newest part of its files, and what of it is older than that writer's newest record passed
    // over lies in one block of one file. (Each writer has a share of the budget first: a writer's records may be
    // kept while newer ones of another are passed over.)
    const auto plain = [&](const std::vector<WriterLine>& lines, unsigned source) {
        std::optional<TimePoint> previous;
        for (const auto& l : lines) {
            if (l.seen.kind != Seen::Kind::Timed || l.line.size() > shortLine || sources[l.line] != source ||
                (previous && l.seen.time < *previous)) {
                return false;
            }
            previous = l.seen.time;
        }
        return true;
    };
    const unsigned lower = 2u;
    const unsigned higher = 4u;
    if (writers && !writerFileCut && since == TimePoint::min() && plain(sequence[0], lower) &&
        plain(sequence[1], higher)) {
        for (std::size_t w = 0; w < 2; ++w) {
            std::size_t kept = 0;
            for (const auto& xml : records) {
                kept += sources[xml] == (w == 0 ? lower : higher) ? 1 : 0;
            }
            FUZZ_CHECK(kept <= sequence[w].size());
            const std::size_t keptFrom = sequence[w].size() - kept;
            std::optional<TimePoint> newestDropped;
            for (std::size_t at = 0; at < keptFrom; ++at) {
                newestDropped = std::max(newestDropped.value_or(TimePoint::min()), sequence[w][at].seen.time);
            }
            if (!newestDropped) {
                continue;
            }
            std::uint64_t olderBytes = 0;
            std::set<std::size_t> olderFiles;
            for (std::size_t at = keptFrom; at < sequence[w].size(); ++at) {
                if (sequence[w][at].seen.time < *newestDropped) {
                    olderBytes += sequence[w][at].line.size() + 1;
                    olderFiles.insert(sequence[w][at].file);
                }
            }
            if (olderFiles.size() > 1 || olderBytes > 64 * 1024 + shortLine) {
                std::fprintf(stderr, "writer %zu: %llu bytes in %zu files kept older than a record passed over\n", w,
                             static_cast<unsigned long long>(olderBytes), olderFiles.size());
            }
            FUZZ_CHECK(olderFiles.size() <= 1 && olderBytes <= 64 * 1024 + shortLine);
        }
    }
    return 0;
}
