/*
 * Captures log lines for tests by adding one shared sink to each named spdlog logger and raising
 * that logger to trace while the object lives. The destructor removes the sink and restores each
 * logger's saved level. For each message the sink stores the logger name, the raw payload and the
 * party name LogBudget reports when the line is written. Every query copies the whole list through
 * snapshot under the sink's mutex and then filters the copy. The constructor throws for a name
 * that spdlog has not registered.
 */
#pragma once

#include "LogBudget.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavro::test {

// Every line the named loggers write while it lives, at every level, with the log party whose scope was open on
// the writing thread: the party the budget charges it to.
class PartyLines {
public:
    // One captured message; text is the payload alone, without the pattern's time or level prefix.
    struct Line {
        std::string logger;
        std::string text;
        std::string party;
    };

    // The level is saved before it is forced to trace, so lines below the configured level are
    // captured too and the destructor can put the level back.
    explicit PartyLines(const std::vector<std::string>& loggers) : m_sink(std::make_shared<Sink>()) {
        for (const auto& name : loggers) {
            auto logger = spdlog::get(name);
            if (!logger) {
                throw std::runtime_error("no logger " + name);
            }
            m_loggers.emplace_back(logger, logger->level());
            logger->set_level(spdlog::level::trace);
            logger->sinks().push_back(m_sink);
        }
    }
    ~PartyLines() {
        for (auto& [logger, level] : m_loggers) {
            auto& sinks = logger->sinks();
            // Remove-erase drops every entry equal to this sink and keeps the logger's other sinks
            // in their order.
            sinks.erase(std::remove(sinks.begin(), sinks.end(), m_sink), sinks.end());
            logger->set_level(level);
        }
    }
    PartyLines(const PartyLines&) = delete;
    PartyLines& operator=(const PartyLines&) = delete;

    std::vector<Line> lines() const { return m_sink->snapshot(); }
    // The lines from the `from`th on that were written in another party than this one.
    std::vector<Line> notIn(const std::string& party, std::size_t from = 0) const {
        auto all = lines();
        std::vector<Line> others;
        for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i].party != party) {
                others.push_back(std::move(all[i]));
            }
        }
        return others;
    }
    // A few of them, for a failure message.
    static std::string sample(const std::vector<Line>& lines, std::size_t count = 5) {
        std::string text;
        // At most count lines, each text cut to 120 characters and prefixed by party and logger;
        // an empty input gives an empty string.
        for (std::size_t i = 0; i < lines.size() && i < count; ++i) {
            text += "[" + lines[i].party + "] " + lines[i].logger + ": " + lines[i].text.substr(0, 120) + "\n";
        }
        return text;
    }
    // Only the text is searched, not logger or party, and an empty fragment matches as soon as
    // there is one line.
    bool mentions(const std::string& fragment) const {
        const auto all = lines();
        return std::any_of(all.begin(), all.end(),
                           [&](const Line& line) { return line.text.find(fragment) != std::string::npos; });
    }
    // Counts lines, not occurrences: a line holding the fragment twice counts once.
    int count(const std::string& fragment) const {
        const auto all = lines();
        return static_cast<int>(std::count_if(
            all.begin(), all.end(), [&](const Line& line) { return line.text.find(fragment) != std::string::npos; }));
    }

private:
    // base_sink<std::mutex> locks mutex_ around each sink_it_ call, and snapshot takes the same
    // mutex, so a copy never sees a half-appended vector.
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<Line> snapshot() {
            std::lock_guard lock(mutex_);
            return m_lines;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            // The party is read inside sink_it_, on the thread that calls it, which for a
            // synchronous logger is the thread that wrote the line.
            m_lines.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()),
                               std::string(msg.payload.data(), msg.payload.size()), LogBudget::currentPartyName()});
        }
        void flush_() override {}

    private:
        std::vector<Line> m_lines;
    };

    // Shared, so that one sink object can sit in several loggers' sink lists and be found again by
    // pointer in the destructor.
    std::shared_ptr<Sink> m_sink;
    std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> m_loggers;
};

} // namespace tavro::test
