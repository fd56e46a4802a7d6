/*
 * Attaches one shared capturing sink to every logger registered in spdlog when the object is
 * built, and raises each of them to trace level while noting its previous level. Destruction
 * removes the sink and restores those levels. Loggers created afterwards are not captured. Queries
 * copy the captured lines under the sink's mutex and filter the copy.
 */
#pragma once

#include <memory>
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <string>
#include <vector>

namespace tavro::test {

// Records what every registered logger writes, at trace level, while the object lives: the place to look for a
// secret that must never be logged.
class EveryLog {
public:
    struct Line {
        std::string logger;
        spdlog::level::level_enum level;
        std::string text;
    };

    EveryLog() : m_sink(std::make_shared<Sink>()) {
        spdlog::apply_all([this](const std::shared_ptr<spdlog::logger>& logger) {
            // Holding the logger's shared pointer keeps it alive, so the destructor can still
            // restore it.
            m_levels.emplace_back(logger, logger->level());
            logger->sinks().push_back(m_sink);
            logger->set_level(spdlog::level::trace);
        });
    }
    ~EveryLog() {
        for (auto& [logger, level] : m_levels) {
            auto& sinks = logger->sinks();
            // The sinks vector holds base sink pointers, so the cast makes erase compare like with
            // like and remove exactly this sink.
            std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(m_sink));
            logger->set_level(level);
        }
    }
    EveryLog(const EveryLog&) = delete;
    EveryLog& operator=(const EveryLog&) = delete;

    std::vector<Line> lines() const { return m_sink->snapshot(); }

    // The lines of one logger with exactly this text.
    int count(const std::string& logger, const std::string& text) const {
        int n = 0;
        for (const Line& line : lines()) {
            n += line.logger == logger && line.text == text ? 1 : 0;
        }
        return n;
    }
    // The lines, of any logger, that hold the fragment.
    std::vector<std::string> mentioning(const std::string& fragment) const {
        std::vector<std::string> found;
        for (const Line& line : lines()) {
            if (line.text.find(fragment) != std::string::npos) {
                found.push_back("[" + line.logger + "] " + line.text);
            }
        }
        return found;
    }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<Line> snapshot() {
            std::lock_guard lock(mutex_);
            return m_lines;
        }

    protected:
        // base_sink calls this with its mutex_ already held, so push_back needs no lock of its
        // own; snapshot takes the same mutex to copy.
        void sink_it_(const spdlog::details::log_msg& msg) override {
            m_lines.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                               std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}

    private:
        std::vector<Line> m_lines;
    };

    std::shared_ptr<Sink> m_sink;
    std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> m_levels;
};

} // namespace tavro::test
