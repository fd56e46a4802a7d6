// The measuring side of the session benchmarks: a client of the service's local socket that logs in the way the
// tray program does (login request, the second-factor code sent the moment it is asked for, disconnect), and an
// ICMP echo sender that pings through the tunnel every 2 ms from the moment the login goes out. Every time is
// taken in the handler that sees the event, so the figures hold no script polling.
//
//   tavro_session_bench login <gateway host> <runs> [<ping target IPv4>]
//       one line per login: "run <i> established <ms> [reply <ms>]", then the medians
//   tavro_session_bench soak <gateway host> <cycles> <service pid>
//       connect/disconnect cycles; the service's resident memory, descriptors and threads before the first,
//       after cycles 1 and 20 and after the last; exits 1 when memory grew by 1 MB or more from cycle 20 or
//       descriptors or threads did not come back to their count after cycle 1
//   tavro_session_bench first-reply <ping target IPv4> <command> [args...]
//       runs the command (which sets up a tunnel) and prints "first-reply <ms>" from its start to the first echo
//       reply
// The service's socket is found through $TAVRO_STATE_DIR. Needs root (raw ICMP socket).
#include "Ipc/LocalSocketName.h"
#include "Ipc/MessageKeys.h"
#include "Ipc/MessageType.h"
#include "Ipc/States.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace Keys = MessageKeys;

constexpr int stepTimeoutMs = 30000;
constexpr int pingIntervalMs = 2;
constexpr int soakSampleCycle = 20;
constexpr long rssGrowthLimitKb = 1024;
constexpr int settleTimeoutMs = 10000;

double msSince(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// Runs the event loop until the condition holds; false when the time ran out first. Conditions that no event
// announces (a route gone, a count in /proc) are looked at again every few milliseconds; the times measured are
// taken in the event handlers, not here.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = stepTimeoutMs) {
    constexpr qint64 sliceMs = 5;
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents,
                                        static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 1, sliceMs)));
    }
    return true;
}

uint16_t checksum(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2) {
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    }
    if (size % 2 != 0) {
        sum += static_cast<uint32_t>(data[size - 1] << 8);
    }
    while (sum >> 16 != 0) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return htons(static_cast<uint16_t>(~sum));
}

// Echo requests every 2 ms to one address; remembers when the first reply came.
class Pinger {
public:
    explicit Pinger(const QString& target) {
        m_target.sin_family = AF_INET;
        m_target.sin_addr.s_addr = htonl(QHostAddress(target).toIPv4Address());
        m_fd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (m_fd < 0) {
            std::fprintf(stderr, "raw ICMP socket: %s (needs root)\n", std::strerror(errno));
            return;
        }
        m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { receive(); });
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(pingIntervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { send(); });
    }
    ~Pinger() {
        m_notifier.reset();
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Pinger(const Pinger&) = delete;
    Pinger& operator=(const Pinger&) = delete;

    bool valid() const { return m_fd >= 0; }

    // A new series of echoes under an identifier of its own: replies to earlier probes do not count.
    void start() {
        ++m_id;
        m_firstReply.reset();
        send();
        m_timer.start();
    }
    void stop() { m_timer.stop(); }
    std::optional<Clock::time_point> firstReply() const { return m_firstReply; }

    // Whether the target has no route (the tunnel is gone): one probe, refused at once by the kernel.
    bool unreachable() { return sendOne() < 0 && (errno == ENETUNREACH || errno == EHOSTUNREACH); }

private:
    ssize_t sendOne() {
        uint8_t packet[sizeof(icmphdr) + 32] = {};
        auto* header = reinterpret_cast<icmphdr*>(packet);
        header->type = ICMP_ECHO;
        header->un.echo.id = htons(m_id);
        header->un.echo.sequence = htons(++m_sequence);
        header->checksum = checksum(packet, sizeof(packet));
        return ::sendto(m_fd, packet, sizeof(packet), 0, reinterpret_cast<const sockaddr*>(&m_target),
                        sizeof(m_target));
    }
    // Refused sends (no route yet) are expected until the tunnel is up.
    void send() { sendOne(); }

    void receive() {
        uint8_t buffer[1500];
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            const ssize_t size =
                ::recvfrom(m_fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (size <= 0) {
                return;
            }
            const auto headerLength = static_cast<size_t>((buffer[0] & 0x0f) * 4);
            if (static_cast<size_t>(size) < headerLength + sizeof(icmphdr) ||
                from.sin_addr.s_addr != m_target.sin_addr.s_addr) {
                continue;
            }
            const auto* icmp = reinterpret_cast<const icmphdr*>(buffer + headerLength);
            if (icmp->type == ICMP_ECHOREPLY && ntohs(icmp->un.echo.id) == m_id && !m_firstReply) {
                m_firstReply = Clock::now();
                m_timer.stop();
            }
        }
    }

    int m_fd = -1;
    sockaddr_in m_target{};
    uint16_t m_id = static_cast<uint16_t>(::getpid());
    uint16_t m_sequence = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_timer;
    std::optional<Clock::time_point> m_firstReply;
};

// The service's local socket, answering the second-factor request itself.
class ServiceClient {
public:
    ServiceClient() {
        QObject::connect(&m_socket, &QLocalSocket::readyRead, [this] { read(); });
    }

    bool connectToService() {
        const auto path = LocalSocketName::socketPath(LocalSocketName::service);
        m_socket.connectToServer(QString::fromStdString(path.string()));
        if (!m_socket.waitForConnected(stepTimeoutMs)) {
            std::fprintf(stderr, "cannot reach the service at %s: %s\n", path.c_str(),
                         qPrintable(m_socket.errorString()));
            return false;
        }
        return true;
    }

    void send(const QJsonObject& message) {
        m_socket.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + "\n");
        m_socket.flush();
    }

    // A new login: the states seen so far are forgotten.
    void login(const QString& host) {
        m_established.reset();
        m_disconnected = false;
        m_error.clear();
        send({{Keys::type, static_cast<int>(MessageType::Authorize)},
              {Keys::ngfwHost, host},
              {Keys::login, "alice"},
              {Keys::password, "bench-password"}});
    }
    void logout() {
        m_disconnected = false;
        send({{Keys::type, static_cast<int>(MessageType::Unauthorize)}});
    }

    std::optional<Clock::time_point> established() const { return m_established; }
    bool disconnected() const { return m_disconnected; }
    const QString& error() const { return m_error; }
    bool connected() const { return m_socket.state() == QLocalSocket::ConnectedState; }

private:
    void read() {
        while (m_socket.canReadLine()) {
            const QJsonObject message = QJsonDocument::fromJson(m_socket.readLine()).object();
            const int type = message.value(Keys::type).toInt();
            if (type == static_cast<int>(MessageType::Control) &&
                message.value(Keys::subject).toString() == Keys::Subject::twoFaRequired) {
                send({{Keys::type, static_cast<int>(MessageType::TwoFaCode)}, {Keys::twoFaCode, "123456"}});
            } else if (type == static_cast<int>(MessageType::AuthState)) {
                const auto state = static_cast<eState::Auth>(message.value(Keys::state).toInt());
                if (state == eState::Auth::Connected && !m_established) {
                    m_established = Clock::now();
                } else if (state == eState::Auth::Disconnected) {
                    m_disconnected = true;
                } else if (state == eState::Auth::Error) {
                    m_error = message.value(Keys::message).toString();
                }
            }
        }
    }

    QLocalSocket m_socket;
    std::optional<Clock::time_point> m_established;
    bool m_disconnected = false;
    QString m_error;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One login to "Connection established" (and, with a pinger, to the first reply), then a disconnect.
struct LoginTimes {
    double establishedMs = 0;
    double replyMs = 0;
};
std::optional<LoginTimes> loginOnce(ServiceClient& client, const QString& host, Pinger* pinger, int run) {
    if (pinger != nullptr && !waitUntil([pinger] { return pinger->unreachable(); })) {
        std::fprintf(stderr, "run %d: the previous tunnel is still routed\n", run);
        return std::nullopt;
    }
    const auto start = Clock::now();
    client.login(host);
    if (pinger != nullptr) {
        pinger->start();
    }
    const bool done = waitUntil([&] {
        return !client.error().isEmpty() || !client.connected() ||
               (client.established() && (pinger == nullptr || pinger->firstReply()));
    });
    if (pinger != nullptr) {
        pinger->stop();
    }
    if (!client.error().isEmpty() || !done || !client.connected()) {
        std::fprintf(stderr, "run %d: %s\n", run,
                     client.error().isEmpty() ? (done ? "the service closed the socket" : "timed out")
                                              : qPrintable("Error: " + client.error()));
        return std::nullopt;
    }
    LoginTimes times{msSince(start, *client.established()),
                     pinger != nullptr ? msSince(start, *pinger->firstReply()) : 0.0};
    client.logout();
    if (!waitUntil([&] { return client.disconnected() || !client.connected(); }) || !client.connected()) {
        std::fprintf(stderr, "run %d: no \"Disconnected\" after the disconnect request\n", run);
        return std::nullopt;
    }
    return times;
}

int login(const QString& host, int runs, const QString& target) {
    std::unique_ptr<Pinger> pinger;
    if (!target.isEmpty()) {
        pinger = std::make_unique<Pinger>(target);
        if (!pinger->valid()) {
            return 2;
        }
    }
    ServiceClient client;
    if (!client.connectToService()) {
        return 1;
    }
    std::vector<double> established;
    std::vector<double> replies;
    for (int run = 1; run <= runs; ++run) {
        const auto times = loginOnce(client, host, pinger.get(), run);
        if (!times) {
            return 1;
        }
        established.push_back(times->establishedMs);
        if (pinger) {
            replies.push_back(times->replyMs);
            std::printf("run %d established %.1f reply %.1f\n", run, times->establishedMs, times->replyMs);
        } else {
            std::printf("run %d established %.1f\n", run, times->establishedMs);
        }
        std::fflush(stdout);
    }
    std::printf("median established %.1f\n", median(established));
    if (pinger) {
        std::printf("median reply %.1f\n", median(replies));
    }
    return 0;
}

struct ProcessFigures {
    long rssKb = 0;
    int descriptors = 0;
    int threads = 0;
};
ProcessFigures figuresOf(qint64 pid) {
    ProcessFigures figures;
    QFile status(QString("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:")) {
                figures.rssKb = line.mid(6).trimmed().split(' ').value(0).toLong();
            } else if (line.startsWith("Threads:")) {
                figures.threads = line.mid(8).trimmed().toInt();
            }
        }
    }
    std::error_code error;
    for (auto entry =
             std::filesystem::directory_iterator(std::filesystem::path("/proc") / std::to_string(pid) / "fd", error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        ++figures.descriptors;
    }
    return figures;
}
void printFigures(const char* when, const ProcessFigures& figures) {
    std::printf("%s: RSS %ld kB, descriptors %d, threads %d\n", when, figures.rssKb, figures.descriptors,
                figures.threads);
    std::fflush(stdout);
}

int soak(const QString& host, int cycles, qint64 pid) {
    ServiceClient client;
    if (!client.connectToService()) {
        return 1;
    }
    printFigures("before the first cycle", figuresOf(pid));
    // The first login creates what the service keeps for its whole life (the probe's network manager with its
    // thread, Qt's proxy resolver thread): the count to come back to is the one after it.
    ProcessFigures rest;
    ProcessFigures sample;
    std::vector<double> established;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        const auto times = loginOnce(client, host, nullptr, cycle);
        if (!times) {
            printFigures("at the failure", figuresOf(pid));
            return 1;
        }
        established.push_back(times->establishedMs);
        const std::string when = "after cycle " + std::to_string(cycle);
        if (cycle == 1) {
            rest = figuresOf(pid);
            printFigures(when.c_str(), rest);
        }
        if (cycle == std::min(soakSampleCycle, cycles)) {
            sample = figuresOf(pid);
            printFigures(when.c_str(), sample);
        } else if (cycle % 100 == 0) {
            printFigures(when.c_str(), figuresOf(pid));
        }
    }
    const ProcessFigures last = figuresOf(pid);
    printFigures("after the last cycle", last);
    // Threads and descriptors a disconnect releases on the event loop get a bounded time to go.
    ProcessFigures settled = last;
    waitUntil(
        [&] {
            settled = figuresOf(pid);
            return settled.descriptors <= rest.descriptors && settled.threads <= rest.threads;
        },
        settleTimeoutMs);
    printFigures("settled", settled);
    std::printf("median established %.1f\n", median(established));
    const long growth = last.rssKb - sample.rssKb;
    std::printf("RSS growth from cycle %d to cycle %d: %ld kB (limit under %ld)\n", std::min(soakSampleCycle, cycles),
                cycles, growth, rssGrowthLimitKb);
    int status = 0;
    if (growth >= rssGrowthLimitKb) {
        std::printf("FAIL: resident memory grew\n");
        status = 1;
    }
    if (settled.descriptors > rest.descriptors) {
        std::printf("FAIL: descriptors %d after cycle 1, %d at the end\n", rest.descriptors, settled.descriptors);
        status = 1;
    }
    if (settled.threads > rest.threads) {
        std::printf("FAIL: threads %d after cycle 1, %d at the end\n", rest.threads, settled.threads);
        status = 1;
    }
    return status;
}

int firstReply(const QString& target, const QString& program, const QStringList& arguments) {
    Pinger pinger(target);
    if (!pinger.valid()) {
        return 2;
    }
    QProcess setup;
    setup.setProcessChannelMode(QProcess::ForwardedChannels);
    const auto start = Clock::now();
    setup.start(program, arguments);
    pinger.start();
    const bool replied = waitUntil([&] { return pinger.firstReply().has_value(); });
    pinger.stop();
    setup.waitForFinished(stepTimeoutMs);
    if (!replied) {
        std::fprintf(stderr, "no reply from %s\n", qPrintable(target));
        return 1;
    }
    if (setup.exitStatus() != QProcess::NormalExit || setup.exitCode() != 0) {
        std::fprintf(stderr, "the setup command failed\n");
        return 1;
    }
    std::printf("first-reply %.1f\n", msSince(start, *pinger.firstReply()));
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: tavro_session_bench login <host> <runs> [<ping IPv4>]\n"
                         "       tavro_session_bench soak <host> <cycles> <service pid>\n"
                         "       tavro_session_bench first-reply <ping IPv4> <command> [args...]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString mode = args.value(1);
    if (mode == "login" && (args.size() == 4 || args.size() == 5) && args[3].toInt() > 0) {
        return login(args[2], args[3].toInt(), args.value(4));
    }
    if (mode == "soak" && args.size() == 5 && args[3].toInt() > 0 && args[4].toLongLong() > 0) {
        return soak(args[2], args[3].toInt(), args[4].toLongLong());
    }
    if (mode == "first-reply" && args.size() >= 4) {
        return firstReply(args[2], args[3], args.mid(4));
    }
    return usage();
}
