#pragma once

#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <string>
#include <vector>

namespace tunneltest {

// Runs a shell command; its exit status.
int run(const std::string& command);
// Runs a shell command; its standard output.
std::string capture(const std::string& command);

// A network namespace created for one test, which the calling thread (and every thread it starts afterwards)
// enters; leaving returns the thread to its old namespace and removes this one.
class NetNamespace {
public:
    explicit NetNamespace(const std::string& tag);
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    const std::string& name() const { return m_name; }
    bool entered() const { return m_entered; }
    // Prefix for running a command inside the namespace.
    std::string exec() const { return "ip netns exec " + m_name + " "; }

private:
    std::string m_name;
    int m_previous = -1;
    bool m_entered = false;
};

// A namespace name unique to this process and call.
std::string uniqueName(const std::string& tag);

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

} // namespace tunneltest
