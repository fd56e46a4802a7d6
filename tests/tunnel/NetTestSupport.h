#pragma once

#include "NetNamespace.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <string>
#include <vector>

namespace tunneltest {

using tavro::test::capture;
using tavro::test::NetNamespace;
using tavro::test::run;
using tavro::test::uniqueName;

struct LogLine {
    std::string logger;
    int level;
    std::string text;
};

// Collects what the named loggers write while it lives; the loggers are switched to the trace level.
class LogCapture {
public:
    explicit LogCapture(std::vector<std::string> loggers);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // Texts of the lines at that level (all levels for -1).
    std::vector<std::string> texts(int level = -1) const;
    int count(const std::string& text, int level = -1) const;
    bool contains(const std::string& textPart) const;
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> m_sink;
    std::vector<std::string> m_loggers;
};

} // namespace tunneltest

namespace tunneltest {

// Starts a shell command in the background; its process id (the shell execs the command).
int spawn(const std::string& command);
// Ends a process started with spawn and reaps it.
void stop(int pid);
// Number of threads of this process.
int threadCount();

// Reads from a stream socket until `limit` bytes arrived, it ends or a receive times out.
std::vector<uint8_t> receiveAll(int fd, std::size_t limit);

// Sends `bytes` of a known pattern each way, one direction after the other, over one TCP connection from this
// thread's namespace to a listener this call opens at `address`:`port` in the namespace `serverNamespace`: true
// when both streams arrived whole and unchanged within 20 s.
bool exchangeStreams(const std::string& serverNamespace, const char* address, uint16_t port, std::size_t bytes);

} // namespace tunneltest
