#include "LogCapture.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

namespace certs_test {

LogCapture::LogCapture(const std::string& loggerName)
    : m_logger(spdlog::get(loggerName)), m_sink(std::make_shared<Sink>()), m_previousLevel(spdlog::level::info) {
    EXPECT_NE(m_logger, nullptr) << loggerName;
    if (m_logger) {
        m_previousLevel = m_logger->level();
        m_logger->set_level(spdlog::level::trace);
        m_logger->sinks().push_back(m_sink);
    }
}

LogCapture::~LogCapture() {
    if (m_logger) {
        auto& sinks = m_logger->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), m_sink), sinks.end());
        m_logger->set_level(m_previousLevel);
    }
}

std::vector<LogCapture::Line> LogCapture::lines() const {
    return m_sink->lines();
}

bool LogCapture::contains(spdlog::level::level_enum level, const std::string& text) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const Line& l) { return l.level == level && l.text == text; });
}

bool LogCapture::mentions(const std::string& fragment) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const Line& l) { return l.text.find(fragment) != std::string::npos; });
}

} // namespace certs_test
