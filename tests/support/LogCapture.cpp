/*
 * Adds a recording sink to a named spdlog logger and lowers its level for the capture's lifetime.
 * The destructor takes out that same sink and restores the earlier level. Every query copies the
 * sink's lines under its lock, so it may run while other threads log.
 */
#include "LogCapture.h"

#include <algorithm>
#include <stdexcept>

namespace tavro::test {

LogCapture::LogCapture(const std::string& loggerName, spdlog::level::level_enum lowest)
    : m_logger(spdlog::get(loggerName)), m_sink(std::make_shared<Sink>()) {
    // Throwing here means the destructor never works on a null logger.
    if (!m_logger) {
        throw std::runtime_error("no logger " + loggerName);
    }
    m_previousLevel = m_logger->level();
    m_logger->set_level(lowest);
    m_logger->sinks().push_back(m_sink);
}

LogCapture::~LogCapture() {
    auto& sinks = m_logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), m_sink), sinks.end());
    m_logger->set_level(m_previousLevel);
}

std::vector<LogCapture::Line> LogCapture::lines() const {
    return m_sink->snapshot();
}

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> result;
    for (const Line& line : lines()) {
        result.push_back(line.text);
    }
    return result;
}

bool LogCapture::contains(spdlog::level::level_enum level, const std::string& text) const {
    const auto all = lines();
    // contains needs the exact level and the whole text; mentions only a substring.
    return std::find(all.begin(), all.end(), Line{level, text}) != all.end();
}

bool LogCapture::mentions(const std::string& fragment) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const Line& line) { return line.text.find(fragment) != std::string::npos; });
}

} // namespace tavro::test
