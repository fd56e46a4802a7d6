#pragma once

#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <string>
#include <string_view>

namespace tavro_logger {

// The channel both programs write their log to.
inline constexpr std::string_view eventLogChannel = "Application";

// Writes every message to the event log's "Application" channel with the program name as source and event id
// 1000; the text is "%n: %v".
class EventLogSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit EventLogSink(std::string source, unsigned eventId = 1000);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::string m_source;
    unsigned m_eventId;
};

} // namespace tavro_logger
