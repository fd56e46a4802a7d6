#include "EventLogSink.h"

#include "Logger.h"
#include "platform/EventLog.h"

#include <spdlog/pattern_formatter.h>

namespace tavro_logger {

namespace {

constexpr std::string_view channel = eventLogChannel;

platform::eventlog::Level eventLevel(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
        return platform::eventlog::Level::Error;
    case spdlog::level::warn:
        return platform::eventlog::Level::Warning;
    default:
        return platform::eventlog::Level::Information;
    }
}

} // namespace

EventLogSink::EventLogSink(std::string source, unsigned eventId) : m_source(std::move(source)), m_eventId(eventId) {
    set_formatter_(std::make_unique<spdlog::pattern_formatter>(std::string(eventLogPattern),
                                                               spdlog::pattern_time_type::local, ""));
    // The channel's size is read from the registry, which may log: here, not under the sink's lock.
    platform::eventlog::maxChannelSize(channel);
}

void EventLogSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    platform::eventlog::Record record{m_source, m_eventId, eventLevel(msg.level),
                                      std::string(formatted.data(), formatted.size())};
    // A refused record is dropped: the logger has nowhere else to report it.
    platform::eventlog::write(channel, record);
}

} // namespace tavro_logger
