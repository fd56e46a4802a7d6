#pragma once

#include <memory>
#include <mutex>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <string>
#include <utility>
#include <vector>

namespace tavro::test {

// Records what one unit's logger writes, at every level, while the object lives.
class LogCapture {
public:
    struct Line {
        spdlog::level::level_enum level;
        std::string text;
        bool operator==(const Line&) const = default;
    };

    // Lines below `lowest` are neither written by the logger nor recorded while the capture lives: a test that
    // measures memory keeps large debug lines out.
    explicit LogCapture(const std::string& loggerName, spdlog::level::level_enum lowest = spdlog::level::trace);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const;
    std::vector<std::string> texts() const;
    bool contains(spdlog::level::level_enum level, const std::string& text) const;
    // True when any line holds the fragment, at any level.
    bool mentions(const std::string& fragment) const;

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<Line> snapshot() {
            std::lock_guard lock(mutex_);
            return m_lines;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            m_lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}

    private:
        std::vector<Line> m_lines;
    };

    std::shared_ptr<spdlog::logger> m_logger;
    std::shared_ptr<Sink> m_sink;
    spdlog::level::level_enum m_previousLevel;
};

} // namespace tavro::test
