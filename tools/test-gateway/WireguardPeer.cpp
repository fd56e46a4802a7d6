/*
 * Runs wireguard-go as a child process and sets it and its peers up through wg and ip shell
 * commands. Each command is prefixed with "ip netns exec" when a namespace is stored. start must
 * succeed before the peer methods are called, since they address the interface it creates. The
 * destructor ends the child that start spawned. Every command goes through run, which feeds stdin,
 * waits within fixed limits and reduces the outcome to an exit code.
 */
#include "WireguardPeer.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testgateway {

// The interface name is "tgw" plus the last six digits of the process id, so pid 4321987 gives
// "tgw321987".
WireguardPeer::WireguardPeer(QString netns)
    : m_netns(std::move(netns)), m_interface(QString("tgw%1").arg(::getpid() % 1000000)) {}

WireguardPeer::~WireguardPeer() {
    if (m_pid > 0) {
        ::kill(static_cast<pid_t>(m_pid), SIGTERM);
        int status = 0;
        ::waitpid(static_cast<pid_t>(m_pid), &status, 0);
    }
}

// Returns the command's exit code. It returns -1 when the command did not start within 5 s, ran
// longer than 10 s (it is then killed) or ended abnormally. Stdin gets input and is then closed,
// so commands that read it see end of file; only standard output is kept, trimmed.
int WireguardPeer::run(const QString& command, const QByteArray& input, QByteArray* output) const {
    QProcess process;
    const QString line = m_netns.isEmpty() ? command : "ip netns exec " + m_netns + " " + command;
    process.start("/bin/sh", {"-c", line});
    if (!process.waitForStarted(5000)) {
        return -1;
    }
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(1000);
        return -1;
    }
    if (output != nullptr) {
        *output = process.readAllStandardOutput().trimmed();
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

bool WireguardPeer::start(QString& error) {
    QByteArray privateKey;
    QByteArray publicKey;
    if (run("wg genkey", {}, &privateKey) != 0 || run("wg pubkey", privateKey + "\n", &publicKey) != 0) {
        error = "wg genkey failed";
        return false;
    }
    m_publicKey = QString::fromLatin1(publicKey);
    const QString socketPath = "/var/run/wireguard/" + m_interface + ".sock";
    // Removing an old socket lets the wait below see only the new daemon's socket.
    QFile::remove(socketPath);
    // "exec" makes the shell replace itself, so no extra shell stays between m_pid and the
    // command.
    const QByteArray line = ("exec " + QString(m_netns.isEmpty() ? QString() : "ip netns exec " + m_netns + " ") +
                             "wireguard-go -f " + m_interface + " >/dev/null 2>&1")
                                .toLocal8Bit();
    // wireguard-go stays in the foreground: it is this object's child and ends with it.
    const char* argv[] = {"/bin/sh", "-c", line.constData(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        error = "wireguard-go did not start";
        return false;
    }
    m_pid = pid;
    QDeadlineTimer deadline(5000);
    // Polls every 10 ms for up to 5 s; on timeout it goes on, and the configuration below fails
    // instead.
    while (!QFileInfo::exists(socketPath) && !deadline.hasExpired()) {
        QThread::msleep(10);
    }
    if (run("wg set " + m_interface + " private-key /dev/stdin listen-port " + QString::number(port),
            privateKey + "\n") != 0 ||
        run("ip addr add " + QString(address) + "/24 dev " + m_interface) != 0 ||
        run("ip link set " + m_interface + " mtu 1420 up") != 0 ||
        run("ip route add " + QString(terminalNetwork) + " dev " + m_interface) != 0) {
        // m_pid stays set here, so the destructor still ends wireguard-go.
        error = "wireguard-go could not be configured";
        return false;
    }
    return true;
}

bool WireguardPeer::addPeer(const QString& peerKey, const QString& allowedIp) {
    return run("wg set " + m_interface + " peer " + peerKey + " allowed-ips " + allowedIp) == 0;
}

bool WireguardPeer::setAllowedIps(const QString& peerKey, const QStringList& allowedIps) {
    return run("wg set " + m_interface + " peer " + peerKey + " allowed-ips " + allowedIps.join(',')) == 0;
}

bool WireguardPeer::removePeer(const QString& peerKey) {
    return run("wg set " + m_interface + " peer " + peerKey + " remove") == 0;
}

} // namespace testgateway
