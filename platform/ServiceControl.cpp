/*
 * Both sides of the emulated service manager. The manager side checks the local record, then sends
 * one newline-ended request over the supervisor's Unix socket and turns the reply into a result
 * and last error. On the service side, startServiceCtrlDispatcher takes the inherited channel and
 * runs ServiceMain on a thread. Its own thread polls a pipe the service thread closes, a signalfd
 * for SIGTERM and SIGINT, and the channel. Controls go to the handler that
 * registerServiceCtrlHandler stores in the shared Dispatcher, and setServiceStatus writes report
 * lines back on the same channel.
 */
#include "platform/ServiceControl.h"

#include "platform/LastError.h"
#include "platform/ServiceRecords.h"
#include "platform/StateDir.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform::scm {

namespace {

// Each poll for more of the reply waits this long, so the limit restarts after every chunk
// received.
constexpr int supervisorReplyTimeoutMs = 30000;

std::filesystem::path servicesFolder() {
    return stateDirectory() / "services";
}

// Only a whole unsigned decimal that fits in 32 bits passes; "-1", "7 " and "" all give none.
std::optional<uint32_t> parseNumber(std::string_view text) {
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// Splits on single spaces after dropping one trailing newline. Two spaces in a row give an empty
// word, e.g. "ok  x" gives "ok", "", "x", which then fails the callers' word-count or number
// checks.
std::vector<std::string_view> words(std::string_view line) {
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    std::vector<std::string_view> result;
    while (!line.empty()) {
        const size_t space = line.find(' ');
        result.push_back(line.substr(0, space));
        line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    return result;
}

// MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising SIGPIPE. Partial sends loop
// until the whole text is gone, and a send of 0 bytes is reported as EPIPE.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            setLastErrorFromErrno(n < 0 ? errno : EPIPE);
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// One request to the supervisor's control socket and its one-line answer: "ok" or "error <code>".
bool askSupervisor(const std::string& request) {
    const std::string path = controlSocketPath().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating zero must fit in sun_path; a path that is too long is reported
    // as no supervisor.
    if (path.size() >= sizeof address.sun_path) {
        setLastError(win32::RpcServerUnavailable);
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    // Closes the socket on every return path below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Any connect failure, such as a missing socket file or a refused connection, is reported with
    // the same code as an unreachable supervisor.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        setLastError(win32::RpcServerUnavailable);
        return false;
    }
    if (!writeAll(fd, request)) {
        setLastError(win32::RpcServerUnavailable);
        return false;
    }
    std::string reply;
    // Reads until the first newline arrives. End of file before it counts as an unreachable
    // supervisor, and bytes after it are ignored.
    while (reply.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, supervisorReplyTimeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            setLastError(error::ServiceRequestTimeout);
            return false;
        }
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            setLastError(win32::RpcServerUnavailable);
            return false;
        }
        reply.append(buffer, static_cast<size_t>(n));
    }
    // "ok" alone succeeds. "error 1056" sets 1056 as the last error. Anything else, including
    // "error" with a bad number, sets InvalidData.
    const std::string line = reply.substr(0, reply.find('\n'));
    const auto parts = words(line);
    if (parts.size() == 1 && parts[0] == "ok") {
        return true;
    }
    const auto code = parts.size() == 2 && parts[0] == "error" ? parseNumber(parts[1]) : std::nullopt;
    setLastError(code.value_or(win32::InvalidData));
    return false;
}

// The dispatcher's state: one per process, as the service control manager allows one dispatcher.
struct Dispatcher {
    std::string name;
    // The inherited socket to the supervisor, shared by the control loop's reads and
    // setServiceStatus's writes.
    int channel = -1;
    // Atomic because registerServiceCtrlHandler stores it from the service thread while the
    // control loop reads it.
    std::atomic<HandlerFunction> handler{nullptr};
    // Cleared by the control loop when the supervisor hangs up, and read by setServiceStatus from
    // any thread.
    std::atomic<bool> channelOpen{false};
    // Held for a whole report, so lines from different threads never interleave on the channel.
    std::mutex writeMutex;
};

// Set before the service thread is created and cleared only after it is joined, so calls made from
// ServiceMain see it set.
Dispatcher* activeDispatcher = nullptr; // set while startServiceCtrlDispatcher runs

// The only handle ever given out, since there is one dispatcher; 0 means failure.
constexpr StatusHandle theStatusHandle = 1;

// Accepts the variable only if it names a descriptor from 3 to 65535 that is a socket whose peer
// has not hung up. The poll timeout of 0 makes that check immediate.
std::optional<int> channelFromEnvironment() {
    const char* text = std::getenv(std::string(channelVariable).c_str());
    if (text == nullptr) {
        return std::nullopt;
    }
    const auto fd = parseNumber(text);
    if (!fd || *fd < 3 || *fd > 65535) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(static_cast<int>(*fd), &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return std::nullopt;
    }
    // Live: the supervisor's end is still open.
    pollfd p{static_cast<int>(*fd), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
        return std::nullopt;
    }
    return static_cast<int>(*fd);
}

// A control that arrives before any handler is registered is dropped.
void deliver(Dispatcher& dispatcher, uint32_t control) {
    if (const auto handler = dispatcher.handler.load()) {
        handler(control);
    }
}

} // namespace

std::filesystem::path controlSocketPath() {
    return servicesFolder() / "scm.sock";
}

std::filesystem::path supervisorLockPath() {
    return servicesFolder() / "scm.lock";
}

std::filesystem::path historyFile(std::string_view name) {
    return servicesFolder() / (std::string(name) + ".history");
}

std::filesystem::path consoleLogFile(std::string_view name) {
    return servicesFolder() / (std::string(name) + ".console.log");
}

// Only checks the effective uid; nothing is opened or kept.
bool openManager() {
    if (::geteuid() != 0) {
        setLastError(win32::AccessDenied);
        return false;
    }
    return true;
}

// Copies the record's fields; serviceType is not in the record and keeps its default of 16.
std::optional<ServiceStatus> queryStatus(std::string_view name) {
    const auto record = services::query(name);
    if (!record) {
        return std::nullopt;
    }
    ServiceStatus status;
    status.currentState = record->state;
    status.controlsAccepted = record->controlsAccepted;
    status.win32ExitCode = record->win32ExitCode;
    status.serviceSpecificExitCode = record->serviceSpecificExitCode;
    status.checkPoint = record->checkPoint;
    status.waitHint = record->waitHint;
    return status;
}

bool startService(std::string_view name) {
    // The record is checked locally first, so an unknown name fails without contacting the
    // supervisor; the supervisor decides every other error.
    if (!services::query(name)) {
        return false;
    }
    return askSupervisor("start " + std::string(name) + "\n");
}

bool controlService(std::string_view name, uint32_t control) {
    if (!services::query(name)) {
        return false;
    }
    return askSupervisor("control " + std::string(name) + " " + std::to_string(control) + "\n");
}

bool startServiceCtrlDispatcher(std::string_view name, ServiceMainFunction serviceMain) {
    const auto channel = channelFromEnvironment();
    // A second dispatcher in the same process fails the same way as a missing channel.
    if (!channel || activeDispatcher != nullptr) {
        setLastError(error::FailedServiceControllerConnect);
        return false;
    }
    ::unsetenv(std::string(channelVariable).c_str());
    ::fcntl(*channel, F_SETFD, FD_CLOEXEC);

    // STOP by signal: blocked in every thread (the service thread inherits the mask) and read here.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigset_t previousMask;
    // The mask is set before the service thread exists so that the thread inherits it, and it is
    // restored on every exit path.
    if (::pthread_sigmask(SIG_BLOCK, &stopSignals, &previousMask) != 0) {
        setLastError(win32::GenFailure);
        return false;
    }
    // Non-blocking, so the loop that drains it stops when no signal is left instead of waiting.
    const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    int serviceDone[2] = {-1, -1};
    if (signalFd < 0 || ::pipe2(serviceDone, O_CLOEXEC) != 0) {
        setLastErrorFromErrno(errno);
        if (signalFd >= 0) {
            ::close(signalFd);
        }
        ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
        return false;
    }

    // Lives on this stack frame; activeDispatcher points to it only until the service thread has
    // been joined.
    Dispatcher dispatcher;
    dispatcher.name = std::string(name);
    dispatcher.channel = *channel;
    dispatcher.channelOpen = true;
    activeDispatcher = &dispatcher;

    std::thread serviceThread([&dispatcher, serviceMain, doneFd = serviceDone[1]] {
        std::string argument = dispatcher.name;
        // argc 1, with the service name as argv[0] and a null-terminated array.
        char* argv[] = {argument.data(), nullptr};
        serviceMain(1, argv);
        ::close(doneFd); // wakes the control loop
    });

    // Holds a partial control line between reads.
    std::string pending;
    bool serviceRunning = true;
    while (serviceRunning) {
        pollfd fds[3] = {
            {serviceDone[0], POLLIN, 0}, {signalFd, POLLIN, 0}, {dispatcher.channelOpen ? *channel : -1, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            continue; // EINTR
        }
        // The write end was closed when ServiceMain returned. The loop ends after this pass, but
        // signals and channel data seen in the same pass are still delivered.
        if (fds[0].revents != 0) {
            serviceRunning = false;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            // Delivers one Stop for each siginfo read, until the non-blocking read finds none.
            while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                deliver(dispatcher, control::Stop);
            }
        }
        if (fds[2].revents != 0) {
            char buffer[256];
            const ssize_t n = ::read(*channel, buffer, sizeof buffer);
            // A read error is handled the same way as end of file.
            if (n <= 0) {
                // The supervisor is gone: nobody will report to or control this service again, so it stops as it
                // would at shutdown. Later status reports have nobody to go to and are dropped.
                dispatcher.channelOpen = false;
                deliver(dispatcher, control::Stop);
                continue;
            }
            pending.append(buffer, static_cast<size_t>(n));
            // Handles every complete line and keeps the rest. For example, "control 1\ncontrol
            // 4\ncon" delivers 1 and then 4 and leaves "con"; lines that do not parse are dropped.
            for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                const auto code = parseControlLine(std::string_view(pending).substr(0, end + 1));
                pending.erase(0, end + 1);
                if (code) {
                    deliver(dispatcher, *code);
                }
            }
        }
    }
    // ServiceMain has already returned by now, so the join does not wait.
    serviceThread.join();
    activeDispatcher = nullptr;
    ::close(serviceDone[0]);
    ::close(signalFd);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    // True however the service stopped, including after the supervisor hung up.
    return true;
}

StatusHandle registerServiceCtrlHandler(std::string_view name, HandlerFunction handler) {
    if (activeDispatcher == nullptr) {
        setLastError(error::FailedServiceControllerConnect);
        return 0;
    }
    if (name != activeDispatcher->name) {
        setLastError(win32::ServiceDoesNotExist);
        return 0;
    }
    // Replaces any handler registered earlier; the control loop uses the new one from its next
    // delivery.
    activeDispatcher->handler = handler;
    return theStatusHandle;
}

bool setServiceStatus(StatusHandle handle, const ServiceStatus& status) {
    // Reads the pointer once, so the check and the use below see the same dispatcher.
    Dispatcher* dispatcher = activeDispatcher;
    if (handle != theStatusHandle || dispatcher == nullptr) {
        setLastError(win32::InvalidHandle);
        return false;
    }
    std::lock_guard lock(dispatcher->writeMutex);
    // Once the supervisor is gone, reports are dropped but still succeed.
    if (!dispatcher->channelOpen) {
        return true;
    }
    return writeAll(dispatcher->channel, formatStatusLine(status));
}

// serviceType is not written, so parseStatusLine leaves it at its default.
std::string formatStatusLine(const ServiceStatus& status) {
    std::ostringstream line;
    line << "status " << status.currentState << ' ' << status.controlsAccepted << ' ' << status.win32ExitCode << ' '
         << status.serviceSpecificExitCode << ' ' << status.checkPoint << ' ' << status.waitHint << '\n';
    return line.str();
}

std::optional<ServiceStatus> parseStatusLine(std::string_view line) {
    const auto parts = words(line);
    // Exactly "status" and six numbers; each number must fit in 32 bits.
    if (parts.size() != 7 || parts[0] != "status") {
        return std::nullopt;
    }
    uint32_t values[6] = {};
    for (size_t i = 0; i < 6; ++i) {
        const auto value = parseNumber(parts[i + 1]);
        if (!value) {
            return std::nullopt;
        }
        values[i] = *value;
    }
    ServiceStatus status;
    status.currentState = values[0];
    status.controlsAccepted = values[1];
    status.win32ExitCode = values[2];
    status.serviceSpecificExitCode = values[3];
    status.checkPoint = values[4];
    status.waitHint = values[5];
    return status;
}

std::string formatControlLine(uint32_t control) {
    return "control " + std::to_string(control) + "\n";
}

// Any number is passed on, even a control code the service does not know; the handler decides what
// to do with it.
std::optional<uint32_t> parseControlLine(std::string_view line) {
    const auto parts = words(line);
    if (parts.size() != 2 || parts[0] != "control") {
        return std::nullopt;
    }
    return parseNumber(parts[1]);
}

} // namespace platform::scm
