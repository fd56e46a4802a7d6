/*
 * Helpers shared by the tunnel tests. LogCapture hangs one recording sink on named spdlog loggers
 * for as long as it lives. The free functions start and stop shell commands, count this process's
 * threads, and push a known byte pattern both ways over a TCP connection whose listener sits in
 * another network namespace. One sink is shared by every logger it is attached to, so lines from
 * all of them land in one list in the order they were logged. texts, count and contains all work
 * on a copy of that list taken under the sink's mutex.
 */
#include "NetTestSupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <sched.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tunneltest {

// spdlog's base_sink takes mutex_ before it calls sink_it_ and flush_, so those two do not lock
// again. lines and clear take the same mutex_ themselves, which lets a test read while loggers on
// other threads keep writing.
class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> lines() {
        std::lock_guard lock(mutex_);
        // Returns a copy, so the caller can iterate while logging goes on.
        return m_lines;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        m_lines.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        // The level is stored as spdlog's enum value cast to int, which is what texts and count
        // compare against.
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
        // Names with no registered logger are skipped, so the capture never sees a logger that is
        // created after construction.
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
            // The shared_ptr<Sink> is converted to the sink base type so that it compares equal to
            // the pointer stored in the logger's sink list.
            std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(m_sink));
            // The logger is left at info, whatever level it had before the capture.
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
        // A negative level selects every level.
        if (level < 0 || line.level == level) {
            result.push_back(line.text);
        }
    }
    return result;
}

int LogCapture::count(const std::string& text, int level) const {
    int n = 0;
    for (const auto& line : texts(level)) {
        // Counts whole-line equality, not substrings; contains is the substring test.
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
    // exec makes the shell replace itself with the command, so the returned pid is the command's
    // own and stop's SIGTERM reaches the command rather than the shell.
    const std::string line = "exec " + command;
    const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
    pid_t pid = -1;
    // posix_spawn reports failure through its return value, which is turned here into -1.
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        return -1;
    }
    return pid;
}

void stop(int pid) {
    // A pid of -1 from a failed spawn, or 0, is ignored, so kill is never given a value that would
    // signal a whole process group or every process.
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

int threadCount() {
    int count = 0;
    // On Linux each thread of the process has exactly one entry under /proc/self/task.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

namespace {

uint8_t streamByte(std::size_t at, unsigned seed) {
    return static_cast<uint8_t>((at * 131 + seed * 7 + at / 251) & 0xff);
}

int streamSocket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With both timeouts at 20 s, a stalled path makes recv or send fail instead of hanging the
    // test.
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    return fd;
}

bool sendAll(int fd, const std::vector<uint8_t>& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a send on a closed connection into an error return instead of
        // SIGPIPE. A partial send loops for the rest.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::vector<uint8_t> receiveAll(int fd, std::size_t limit) {
    std::vector<uint8_t> data;
    std::vector<uint8_t> chunk(256 * 1024);
    // Stops at limit, at end of stream (0), or on error or timeout (-1). One chunk of up to 256
    // KiB can carry the result past limit.
    while (data.size() < limit) {
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n <= 0) {
            break;
        }
        data.insert(data.end(), chunk.begin(), chunk.begin() + n);
    }
    return data;
}

bool exchangeStreams(const std::string& serverNamespace, const char* address, uint16_t port, std::size_t bytes) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    int listener = -1;
    {
        // A socket stays in the namespace it was created in, so only the listener is made inside
        // the visit; the client below is created back in the caller's namespace.
        tavro::test::NamespaceVisit visit(serverNamespace);
        if (!visit.entered()) {
            return false;
        }
        listener = streamSocket();
        const int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0 || ::listen(listener, 1) != 0) {
            ::close(listener);
            return false;
        }
    }
    std::vector<uint8_t> up(bytes);
    std::vector<uint8_t> down(bytes);
    for (std::size_t i = 0; i < bytes; ++i) {
        up[i] = streamByte(i, 1);
        down[i] = streamByte(i, 2);
    }
    const int client = streamSocket();
    bool whole = ::connect(client, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) == 0;
    // connect completes against the listen backlog, so accept can follow it on the same thread.
    const int accepted = whole ? ::accept(listener, nullptr, nullptr) : -1;
    ::close(listener);
    if (accepted >= 0) {
        timeval timeout{20, 0};
        ::setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        ::setsockopt(accepted, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        // The receiving end reads on another thread while this one sends. With megabytes in flight
        // both socket buffers fill, and a single thread would block in send.
        auto upArrived = std::async(std::launch::async, [&] { return receiveAll(accepted, bytes); });
        whole = sendAll(client, up) && upArrived.get() == up;
        auto downArrived = std::async(std::launch::async, [&] { return receiveAll(client, bytes); });
        // whole is put last so that the downstream direction is still exercised after an upstream
        // failure.
        whole = sendAll(accepted, down) && downArrived.get() == down && whole;
        ::close(accepted);
    } else {
        whole = false;
    }
    ::close(client);
    return whole;
}

} // namespace tunneltest
