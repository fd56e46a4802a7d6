#include "NetTestSupport.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

namespace tunneltest {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> lines() {
        std::lock_guard lock(mutex_);
        return m_lines;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        m_lines.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        m_lines.push_back({std::string(message.logger_name.begin(), message.logger_name.end()),
                           static_cast<int>(message.level),
                           std::string(message.payload.begin(), message.payload.end())});
    }
    void flush_() override {}

private:
    std::vector<LogLine> m_lines;
};

LogCapture::LogCapture(std::vector<std::string> loggers)
    : m_sink(std::make_shared<Sink>()), m_loggers(std::move(loggers)) {
    for (const auto& name : m_loggers) {
        if (auto logger = spdlog::get(name)) {
            logger->sinks().push_back(m_sink);
            logger->set_level(spdlog::level::trace);
        }
    }
}

LogCapture::~LogCapture() {
    for (const auto& name : m_loggers) {
        if (auto logger = spdlog::get(name)) {
            auto& sinks = logger->sinks();
            std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(m_sink));
            logger->set_level(spdlog::level::info);
        }
    }
}

std::vector<LogLine> LogCapture::lines() const {
    return m_sink->lines();
}

std::vector<std::string> LogCapture::texts(int level) const {
    std::vector<std::string> result;
    for (const auto& line : lines()) {
        if (level < 0 || line.level == level) {
            result.push_back(line.text);
        }
    }
    return result;
}

int LogCapture::count(const std::string& text, int level) const {
    int n = 0;
    for (const auto& line : texts(level)) {
        n += line == text ? 1 : 0;
    }
    return n;
}

bool LogCapture::contains(const std::string& textPart) const {
    for (const auto& line : texts()) {
        if (line.find(textPart) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void LogCapture::clear() {
    m_sink->clear();
}

} // namespace tunneltest

#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace tunneltest {

int spawn(const std::string& command) {
    const std::string line = "exec " + command;
    const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        return -1;
    }
    return pid;
}

void stop(int pid) {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

int threadCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

} // namespace tunneltest
