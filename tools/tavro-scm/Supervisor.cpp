#include "Supervisor.h"

#include "StateChecks.h"
#include "platform/LastError.h"
#include "platform/LocalSocketPath.h"
#include "platform/StateDir.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace scm = platform::scm;
namespace services = platform::services;

namespace {

// How long SIGTERM to the supervisor waits for its services to stop before it kills them.
constexpr auto shutdownGrace = std::chrono::seconds(30);
// How long a service left running by an earlier supervisor may take to stop before it is killed, and how long its
// end is then awaited before the supervisor goes on without it.
constexpr auto lostGrace = std::chrono::seconds(10);
constexpr auto killWait = std::chrono::seconds(2);
// How long a control-socket client may take to send its one request line.
constexpr int requestTimeoutMs = 2000;
constexpr uint32_t processAborted = 1067; // ERROR_PROCESS_ABORTED

const char* stateName(uint32_t state) {
    switch (state) {
    case services::state::Stopped:
        return "SERVICE_STOPPED";
    case services::state::StartPending:
        return "SERVICE_START_PENDING";
    case services::state::StopPending:
        return "SERVICE_STOP_PENDING";
    case services::state::Running:
        return "SERVICE_RUNNING";
    default:
        return "UNKNOWN";
    }
}

std::string nowText() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1000000);
    return text;
}

std::string error(uint32_t code) {
    return "error " + std::to_string(code);
}

// When the process started (clock ticks since boot); none when it is gone or has ended (a zombie).
std::optional<uint64_t> processStartTime(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (pid <= 0 || !std::getline(stat, line)) {
        return std::nullopt;
    }
    // The command name may hold spaces and parentheses: the fields after it start past the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    fields >> state;
    if (state == "Z" || state == "X") {
        return std::nullopt;
    }
    // starttime is field 22; the state was field 3.
    std::string skipped;
    for (int field = 4; field < 22 && fields >> skipped; ++field) {
    }
    uint64_t start = 0;
    if (!(fields >> start)) {
        return std::nullopt;
    }
    return start;
}

// This boot's identity, read once: a pid and start tick name a process only within the boot they were read in.
// Empty when the kernel does not tell it.
const std::string& currentBootId() {
    static const std::string id = [] {
        std::ifstream file("/proc/sys/kernel/random/boot_id");
        char text[64] = {};
        file.read(text, sizeof text - 1);
        std::string line(text, static_cast<size_t>(file.gcount()));
        if (const auto end = line.find('\n'); end != std::string::npos) {
            line.erase(end);
        }
        return line;
    }();
    return id;
}

// The record of a process that ended without this supervisor seeing it end.
void markAborted(services::ServiceRecord& r) {
    r.state = services::state::Stopped;
    r.processId = 0;
    r.processStartTime = 0;
    r.bootId.clear();
    r.checkPoint = 0;
    r.controlsAccepted = 0;
    r.win32ExitCode = processAborted;
    r.serviceSpecificExitCode = 0;
}

bool sameProcessRuns(pid_t pid, uint64_t startTime) {
    const auto start = processStartTime(pid);
    return start && *start == startTime;
}

bool waitUntilGone(pid_t pid, uint64_t startTime, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (sameProcessRuns(pid, startTime)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

} // namespace

Supervisor::Supervisor() = default;

Supervisor::~Supervisor() {
    for (auto& [name, service] : m_services) {
        if (service.channel >= 0) {
            ::close(service.channel);
        }
    }
    if (m_listener >= 0) {
        ::close(m_listener);
        ::unlink(scm::controlSocketPath().c_str());
    }
    if (m_signals >= 0) {
        ::close(m_signals);
    }
    if (m_lock >= 0) {
        ::close(m_lock);
    }
}

bool Supervisor::setUp() {
    // Whoever can change the state directory or its services folder decides what this supervisor runs as root.
    if (!statechecks::stateFoldersAreRootOnly()) {
        return false;
    }
    m_lock = ::open(scm::supervisorLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lock < 0 || ::flock(m_lock, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "tavro-scm: another supervisor runs for %s\n", platform::stateDirectory().c_str());
        return false;
    }
    // Before anyone can ask for a start: the records then tell the truth.
    reconcileRecords();
    const auto socketPath = scm::controlSocketPath();
    if (!platform::clearStaleSocket(socketPath)) {
        std::fprintf(stderr, "tavro-scm: %s is in use\n", socketPath.c_str());
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const mode_t oldMask = ::umask(0177); // the socket is born 0600: only root may control services
    const bool bound =
        m_listener >= 0 && ::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::umask(oldMask);
    if (!bound || ::listen(m_listener, 16) != 0) {
        std::perror("tavro-scm: control socket");
        return false;
    }

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    m_signals = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    return m_signals >= 0;
}

int Supervisor::run() {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "tavro-scm: the supervisor must run as root\n");
        return 1;
    }
    if (!setUp()) {
        return 1;
    }
    std::printf("tavro-scm: supervising %s\n", platform::stateDirectory().c_str());
    std::fflush(stdout);
    Clock::time_point shutdownDeadline{};
    bool killed = false;
    for (;;) {
        if (m_stopping) {
            bool anyRunning = false;
            // A process of an earlier supervisor that survived SIGKILL is not waited for again.
            for (const auto& [name, service] : m_services) {
                anyRunning = anyRunning || (service.pid != 0 && !service.adopted);
            }
            if (!anyRunning) {
                return 0;
            }
            if (Clock::now() >= shutdownDeadline && killed) {
                // Held in the kernel (a request of a file system that never answers): no signal ends it, and the
                // supervisor does not wait for it. Its record still names it, so the next supervisor finds it.
                for (const auto& [name, service] : m_services) {
                    if (service.pid != 0 && !service.adopted) {
                        appendHistory(name, "\"event\": \"left running\", \"pid\": " + std::to_string(service.pid));
                        std::fprintf(stderr, "tavro-scm: %s (pid %d) did not end when killed; left running\n",
                                     name.c_str(), static_cast<int>(service.pid));
                    }
                }
                return 1;
            }
            if (Clock::now() >= shutdownDeadline) {
                for (const auto& [name, service] : m_services) {
                    if (service.pid != 0 && !service.adopted) {
                        ::kill(service.pid, SIGKILL);
                    }
                }
                killed = true;
                shutdownDeadline = Clock::now() + killWait;
            }
        }
        std::vector<pollfd> fds;
        fds.push_back({m_signals, POLLIN, 0});
        fds.push_back({m_stopping ? -1 : m_listener, POLLIN, 0});
        std::vector<std::string> channelOwners;
        for (const auto& [name, service] : m_services) {
            if (service.channel >= 0) {
                fds.push_back({service.channel, POLLIN, 0});
                channelOwners.push_back(name);
            }
        }
        int timeout = nextTimeoutMs();
        if (m_stopping) {
            timeout = 1000;
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            std::perror("tavro-scm: poll");
            return 1;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            while (::read(m_signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGCHLD) {
                    continue; // reaped below
                }
                if (!m_stopping) {
                    m_stopping = true;
                    shutdownDeadline = Clock::now() + shutdownGrace;
                    stopAll();
                }
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents != 0) {
                readChannel(m_services[channelOwners[i - 2]]);
            }
        }
        if ((fds[1].revents & POLLIN) != 0) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                handleClient(client);
                ::close(client);
            }
        }
        reapChildren();
        checkAdopted();
        if (!m_stopping) {
            restartDue();
        }
    }
}

// A record that says a service runs was left by a supervisor that ended without seeing its service end (killed,
// or the machine went down): that process is not this supervisor's child, so nothing will ever report it again.
// A process that still runs under that record (stopped, or hung) is ended first: a start would otherwise run a
// second copy beside it. Once it is gone the record is marked stopped as an ended child's would be, so that the
// service can be started anew.
void Supervisor::reconcileRecords() {
    std::error_code ec;
    for (auto entry = std::filesystem::directory_iterator(scm::controlSocketPath().parent_path(), ec);
         !ec && entry != std::filesystem::directory_iterator(); entry.increment(ec)) {
        if (entry->path().extension() != ".ini") {
            continue;
        }
        const std::string name = entry->path().stem().string();
        const auto record = services::query(name);
        if (!record || (record->state == services::state::Stopped && record->processId == 0)) {
            continue;
        }
        const auto pid = static_cast<pid_t>(record->processId);
        appendHistory(name, "\"event\": \"lost\", \"pid\": " + std::to_string(record->processId));
        // Without a start time the pid cannot be told from a newer process that took it over, and a record of
        // another boot names no process of this one: nothing is signalled. A record without a boot (an older
        // supervisor's) is taken as this boot's.
        const bool thisBoot = record->bootId.empty() || record->bootId == currentBootId();
        if (pid > 0 && record->processStartTime != 0 && thisBoot &&
            !endLostProcess(name, pid, record->processStartTime)) {
            Service& service = m_services[name];
            service.name = name;
            service.pid = pid;
            service.adopted = true;
            service.startTime = record->processStartTime;
            continue;
        }
        updateRecord(name, markAborted);
    }
}

// The stop sequence for a process without a channel: SIGTERM is its STOP (SIGCONT lets a stopped one act on it),
// then SIGKILL. True once the process is gone.
bool Supervisor::endLostProcess(const std::string& name, pid_t pid, uint64_t startTime) {
    if (!sameProcessRuns(pid, startTime)) {
        return true;
    }
    const std::string which = "\"pid\": " + std::to_string(pid);
    appendHistory(name, "\"event\": \"stopping lost\", " + which);
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);
    if (waitUntilGone(pid, startTime, lostGrace)) {
        appendHistory(name, "\"event\": \"lost stopped\", " + which);
        return true;
    }
    // The process may have ended and its pid been taken in the meantime: only the same process is killed.
    if (sameProcessRuns(pid, startTime)) {
        ::kill(pid, SIGKILL);
    }
    appendHistory(name, "\"event\": \"lost killed\", " + which);
    if (waitUntilGone(pid, startTime, killWait)) {
        return true;
    }
    appendHistory(name, "\"event\": \"lost still running\", " + which);
    return false;
}

// A process that would not even die from SIGKILL (stuck in the kernel) keeps its record until it has gone.
void Supervisor::checkAdopted() {
    for (auto& [name, service] : m_services) {
        if (!service.adopted || sameProcessRuns(service.pid, service.startTime)) {
            continue;
        }
        appendHistory(name, "\"event\": \"exited\", \"pid\": " + std::to_string(service.pid));
        service.pid = 0;
        service.adopted = false;
        service.startTime = 0;
        updateRecord(name, markAborted);
    }
}

int Supervisor::nextTimeoutMs() const {
    std::optional<Clock::time_point> next;
    for (const auto& [name, service] : m_services) {
        if (service.restartAt && (!next || *service.restartAt < *next)) {
            next = service.restartAt;
        }
    }
    // SIGCHLD is read from the signal descriptor, but a bounded wait keeps a lost wake-up harmless.
    if (!next) {
        return 1000;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

void Supervisor::handleClient(int client) {
    std::string request;
    while (request.find('\n') == std::string::npos && request.size() < 512) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, requestTimeoutMs) <= 0) {
            return;
        }
        char buffer[256];
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) {
            return;
        }
        request.append(buffer, static_cast<size_t>(n));
    }
    request = request.substr(0, request.find('\n'));
    std::string reply;
    char name[256] = {};
    unsigned code = 0;
    if (std::sscanf(request.c_str(), "start %255s", name) == 1) {
        reply = start(name);
    } else if (std::sscanf(request.c_str(), "control %255s %u", name, &code) == 2) {
        reply = control(name, code);
    } else {
        reply = error(platform::win32::InvalidParameter);
    }
    reply += "\n";
    (void)!::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
}

std::string Supervisor::start(const std::string& name) {
    const auto record = services::query(name);
    if (!record) {
        return error(platform::getLastError());
    }
    auto& service = m_services[name];
    service.name = name;
    if (service.pid != 0) {
        return error(scm::error::AlreadyRunning);
    }
    service.failures.clear(); // a start by hand begins a new count
    service.restartAt.reset();
    if (!statechecks::programIsRootOnly(record->binaryPath)) {
        return error(platform::win32::AccessDenied);
    }
    if (!launch(service, record->binaryPath)) {
        return error(platform::win32::FileNotFound);
    }
    return "ok";
}

std::string Supervisor::control(const std::string& name, uint32_t code) {
    auto found = m_services.find(name);
    if (!services::query(name)) {
        return error(platform::getLastError());
    }
    if (found == m_services.end() || found->second.pid == 0 || found->second.channel < 0) {
        return error(platform::win32::ServiceNotActive);
    }
    Service& service = found->second;
    const uint32_t accepted = service.lastReport ? service.lastReport->controlsAccepted : 0;
    if (code == scm::control::Stop && (accepted & scm::acceptStop) == 0) {
        return error(scm::error::InvalidServiceControl);
    }
    const std::string line = scm::formatControlLine(code);
    if (::send(service.channel, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        return error(platform::win32::ServiceNotActive);
    }
    if (code == scm::control::Stop) {
        service.stopRequested = true;
    }
    return "ok";
}

bool Supervisor::launch(Service& service, const std::string& binary) {
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return false;
    }
    const std::string log = scm::consoleLogFile(service.name).string();
    const int console = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Built before the fork: the child only calls async-signal-safe functions.
    std::vector<std::string> environment = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "LANG=C.UTF-8",
        "TAVRO_STATE_DIR=" + platform::stateDirectory().string(),
        "TAVRO_SESSION_ID=0",
        std::string(scm::channelVariable) + "=" + std::to_string(pair[1]),
    };
    // Sanitizer settings of a test run reach the service too, so its reports land in the console log.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) {
            environment.push_back(std::string(name) + "=" + value);
        }
    }
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string program = binary;
    char* argv[] = {program.data(), nullptr};

    const pid_t pid = ::fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::setsid();
        if (::chdir("/") != 0 || console < 0 || null < 0) {
            ::_exit(127);
        }
        ::dup2(null, 0);
        ::dup2(console, 1);
        ::dup2(console, 2);
        ::fcntl(pair[1], F_SETFD, 0); // the channel is the one descriptor the service inherits
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(pair[1]);
    if (console >= 0) {
        ::close(console);
    }
    if (null >= 0) {
        ::close(null);
    }
    if (pid < 0) {
        ::close(pair[0]);
        return false;
    }
    service.pid = pid;
    service.channel = pair[0];
    service.pending.clear();
    service.lastReport.reset();
    service.stopRequested = false;
    // Read now, while the child cannot have been reaped yet: the record names the process, not only its pid.
    const uint64_t startTime = processStartTime(pid).value_or(0);
    updateRecord(service.name, [pid, startTime](services::ServiceRecord& record) {
        record.state = services::state::StartPending;
        record.processId = static_cast<uint32_t>(pid);
        record.processStartTime = startTime;
        record.bootId = currentBootId();
        record.controlsAccepted = 0;
        record.win32ExitCode = 0;
        record.serviceSpecificExitCode = 0;
        record.checkPoint = 0;
        record.waitHint = 0;
    });
    appendHistory(service.name, "\"event\": \"started\", \"pid\": " + std::to_string(pid));
    return true;
}

void Supervisor::readChannel(Service& service) {
    char buffer[512];
    const ssize_t n = ::read(service.channel, buffer, sizeof buffer);
    if (n <= 0) {
        ::close(service.channel);
        service.channel = -1;
        return;
    }
    service.pending.append(buffer, static_cast<size_t>(n));
    for (size_t end = service.pending.find('\n'); end != std::string::npos; end = service.pending.find('\n')) {
        const auto status = scm::parseStatusLine(std::string_view(service.pending).substr(0, end + 1));
        service.pending.erase(0, end + 1);
        if (!status) {
            continue;
        }
        service.lastReport = status;
        const pid_t pid = service.pid;
        updateRecord(service.name, [&status, pid](services::ServiceRecord& record) {
            record.state = status->currentState;
            record.processId = static_cast<uint32_t>(pid);
            record.controlsAccepted = status->controlsAccepted;
            record.win32ExitCode = status->win32ExitCode;
            record.serviceSpecificExitCode = status->serviceSpecificExitCode;
            record.checkPoint = status->checkPoint;
            record.waitHint = status->waitHint;
        });
        appendHistory(service.name,
                      "\"pid\": " + std::to_string(pid) + ", \"state\": \"" + stateName(status->currentState) +
                          "\", \"current_state\": " + std::to_string(status->currentState) +
                          ", \"controls_accepted\": " + std::to_string(status->controlsAccepted) +
                          ", \"win32_exit_code\": " + std::to_string(status->win32ExitCode) +
                          ", \"service_specific_exit_code\": " + std::to_string(status->serviceSpecificExitCode) +
                          ", \"check_point\": " + std::to_string(status->checkPoint) +
                          ", \"wait_hint\": " + std::to_string(status->waitHint));
    }
}

void Supervisor::reapChildren() {
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0) {
            return;
        }
        for (auto& [name, service] : m_services) {
            if (service.pid == pid) {
                processEnded(service, status);
                break;
            }
        }
    }
}

void Supervisor::processEnded(Service& service, int waitStatus) {
    if (service.channel >= 0) {
        // Reports written just before the end are still worth reading.
        for (;;) {
            pollfd p{service.channel, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || service.channel < 0) {
                break;
            }
            readChannel(service);
        }
        if (service.channel >= 0) {
            ::close(service.channel);
            service.channel = -1;
        }
    }
    const pid_t pid = service.pid;
    service.pid = 0;
    const std::string how = WIFEXITED(waitStatus) ? "\"exit_code\": " + std::to_string(WEXITSTATUS(waitStatus))
                                                  : "\"signal\": " + std::to_string(WTERMSIG(waitStatus));
    appendHistory(service.name, "\"event\": \"exited\", \"pid\": " + std::to_string(pid) + ", " + how);

    const bool reportedStop = service.lastReport && service.lastReport->currentState == services::state::Stopped;
    const bool clean = reportedStop && service.lastReport->win32ExitCode == 0;
    const auto record = services::query(service.name);
    updateRecord(service.name, [reportedStop](services::ServiceRecord& r) {
        r.state = services::state::Stopped;
        r.processId = 0;
        r.processStartTime = 0;
        r.bootId.clear();
        r.checkPoint = 0;
        r.controlsAccepted = 0;
        if (!reportedStop) {
            r.win32ExitCode = processAborted;
            r.serviceSpecificExitCode = 0;
        }
    });
    if (clean || service.stopRequested || m_stopping || !record) {
        return;
    }
    const auto now = Clock::now();
    const auto window = std::chrono::milliseconds(record->restartWindowMs);
    service.failures.push_back(now);
    while (!service.failures.empty() && now - service.failures.front() > window) {
        service.failures.pop_front();
    }
    if (service.failures.size() >= record->restartLimit) {
        appendHistory(service.name, "\"event\": \"gave up\", \"failures\": " + std::to_string(service.failures.size()));
        return;
    }
    service.restartAt = now + std::chrono::milliseconds(record->restartDelayMs);
}

void Supervisor::restartDue() {
    for (auto& [name, service] : m_services) {
        if (!service.restartAt || Clock::now() < *service.restartAt) {
            continue;
        }
        service.restartAt.reset();
        const auto record = services::query(name);
        if (!record || service.pid != 0 || !statechecks::programIsRootOnly(record->binaryPath) ||
            !launch(service, record->binaryPath)) {
            appendHistory(name, "\"event\": \"restart failed\"");
        }
    }
}

void Supervisor::stopAll() {
    for (auto& [name, service] : m_services) {
        service.restartAt.reset();
        if (service.pid == 0 || service.adopted) {
            continue;
        }
        service.stopRequested = true;
        const std::string line = scm::formatControlLine(scm::control::Stop);
        if (service.channel < 0 ||
            ::send(service.channel, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
            ::kill(service.pid, SIGTERM);
        }
    }
}

void Supervisor::updateRecord(const std::string& name, const std::function<void(services::ServiceRecord&)>& change) {
    auto record = services::query(name);
    if (!record) {
        return;
    }
    change(*record);
    if (!services::write(*record)) {
        std::fprintf(stderr, "tavro-scm: cannot write the record of %s\n", name.c_str());
    }
}

void Supervisor::appendHistory(const std::string& name, const std::string& fields) {
    const std::string line = "{\"time\": \"" + nowText() + "\", " + fields + "}\n";
    const int fd = ::open(scm::historyFile(name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }
}
