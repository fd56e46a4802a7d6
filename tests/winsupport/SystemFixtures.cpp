/*
 * Test fixtures that make real system objects: commands run through QProcess under a time-out,
 * Unix users added and removed with useradd and userdel through posix_spawn, and a network
 * namespace whose resolver points to a DNS server started inside it. A constructor that fails at a
 * step leaves its object reporting false from valid(), and the destructor undoes only the steps it
 * can see succeeded. Names take a suffix from the process id and a process-wide counter so that
 * objects made in one run differ.
 */
#include "SystemFixtures.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tavro::test {

namespace {

std::string uniqueSuffix() {
    static std::atomic<int> counter{0};
    // Example: pid 1234567 on the third call gives "34567" + "2" = "345672". The counter is
    // atomic, so calls from different threads take different numbers.
    return std::to_string(::getpid() % 100000) + std::to_string(counter++);
}

// Runs a program and waits for it: its exit status, -1 when it did not run. Through posix_spawn, whose child
// runs no instrumented code: the thread sanitizer's bookkeeping survives it, unlike a QProcess start.
int runQuietly(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        // argv points into the strings of the by-value parameter, which stay alive until the spawn
        // and wait are done.
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is sent to /dev/null; the child's standard error still reaches the
    // test's.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // When the spawn failed, the short-circuit skips waitpid, so a pid of -1 is never waited on.
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    // A child ended by a signal also gives -1, the same as one that never ran.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

CommandResult runCommand(const QString& program, const QStringList& arguments, int timeoutMs) {
    QProcess process;
    process.start(program, arguments);
    CommandResult result;
    if (!process.waitForStarted(timeoutMs)) {
        result.err = process.errorString().toUtf8();
        return result;
    }
    // Closing standard input gives a program that reads it end of file instead of a wait until the
    // time-out.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // The killed process is reaped before QProcess goes out of scope; exitCode stays -1 and
        // err says why.
        process.waitForFinished();
        result.err = "timed out";
        return result;
    }
    // A crash reports -1 instead of whatever exit code QProcess holds for it.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

TestUser::TestUser(const std::string& prefix) : m_name(prefix + uniqueSuffix()) {
    if (runQuietly({"useradd", "-M", "-N", "-s", "/bin/sh", m_name}) != 0) {
        // m_uid stays -1, so valid() is false and the destructor runs no userdel.
        return;
    }
    if (const passwd* entry = ::getpwnam(m_name.c_str())) {
        m_uid = entry->pw_uid;
        m_gid = entry->pw_gid;
    }
}

TestUser::~TestUser() {
    if (valid()) {
        runQuietly({"userdel", "-f", m_name});
    }
}

DnsNamespace::DnsNamespace(const QStringList& dnsmasqConfig)
    : m_name(QStringLiteral("tavro-dns-%1").arg(QString::fromStdString(uniqueSuffix()))),
      m_dir(QStringLiteral("/etc/netns/") + m_name) {
    if (runCommand("ip", {"netns", "add", m_name}).exitCode != 0) {
        // An empty name tells the destructor there is no namespace to delete.
        m_name.clear();
        return;
    }
    runCommand("ip", {"-n", m_name, "link", "set", "lo", "up"});
    QDir().mkpath(m_dir);
    QFile resolv(m_dir + "/resolv.conf");
    if (!resolv.open(QIODevice::WriteOnly) ||
        resolv.write("nameserver 127.0.0.1\noptions timeout:2 attempts:1\n") < 0) {
        // From here on a failure leaves m_pid at -1, so valid() is false, yet the destructor still
        // deletes the namespace and the folder.
        return;
    }
    resolv.close();
    const QString work = m_work.path();
    QFile config(work + "/dnsmasq.conf");
    QStringList lines = {"no-resolv",
                         "no-hosts",
                         "listen-address=127.0.0.1",
                         "bind-interfaces",
                         "user=root",
                         "log-queries",
                         "log-facility=" + work + "/dnsmasq.log",
                         "pid-file=" + work + "/dnsmasq.pid"};
    lines += dnsmasqConfig;
    if (!config.open(QIODevice::WriteOnly) || config.write((lines.join('\n') + '\n').toUtf8()) < 0) {
        return;
    }
    config.close();
    // dnsmasq forks into the background once it listens, and writes its pid.
    if (runCommand("ip", {"netns", "exec", m_name, "dnsmasq", "--conf-file=" + work + "/dnsmasq.conf"}).exitCode != 0) {
        return;
    }
    QFile pidFile(work + "/dnsmasq.pid");
    if (pidFile.open(QIODevice::ReadOnly)) {
        // A missing pid file leaves m_pid at -1, and text that is no number gives 0; neither
        // counts as valid.
        m_pid = static_cast<pid_t>(pidFile.readAll().trimmed().toInt());
    }
}

DnsNamespace::~DnsNamespace() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        // Signal 0 only probes whether the process exists: up to 100 polls of 20 ms, about two
        // seconds, before the namespace is deleted, with no SIGKILL after.
        for (int i = 0; i < 100 && ::kill(m_pid, 0) == 0; ++i) {
            QThread::msleep(20);
        }
    }
    if (!m_name.isEmpty()) {
        runCommand("ip", {"netns", "delete", m_name});
        QDir(m_dir).removeRecursively();
    }
}

CommandResult DnsNamespace::exec(const QString& program, const QStringList& arguments) const {
    // ip netns exec runs the program in the namespace with the files of /etc/netns/<name> over
    // those of /etc, so it uses the resolv.conf written above.
    return runCommand("ip", QStringList{"netns", "exec", m_name, program} + arguments);
}

QStringList DnsNamespace::queryLog() const {
    QFile log(m_work.path() + "/dnsmasq.log");
    QStringList queries;
    if (log.open(QIODevice::ReadOnly)) {
        for (const auto& line : QString::fromUtf8(log.readAll()).split('\n')) {
            // Only lines containing "query[" are kept; every other log line is dropped.
            if (line.contains("query[")) {
                queries += line;
            }
        }
    }
    return queries;
}

} // namespace tavro::test
