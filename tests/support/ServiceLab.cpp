/*
 * Runs the built service under the tavro-scm supervisor in a throwaway setup. The constructor
 * creates a state directory in the temporary folder, a program folder under the build tree and a
 * network namespace, and the destructor removes them. Every child program goes through runProcess,
 * which sets TAVRO_STATE_DIR, adds extra variables and can wrap the command in runuser and ip
 * netns exec. The wait helpers poll, through waitFor, the service record, the history file and the
 * kernel's socket table. The supervisor is started detached, so its pid is watched with kill(pid,
 * 0) rather than waited for.
 */
#include "ServiceLab.h"

#include "WaitFor.h"
#include "platform/ServiceControl.h"

#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavro::test {

namespace {

// Empty when TAVRO_BINARY_DIR is unset, which makes every path built from it relative to the
// current directory.
std::filesystem::path binaryDir() {
    return qEnvironmentVariable("TAVRO_BINARY_DIR").toStdString();
}

std::string uniqueName() {
    // Pid plus a random number, such as "4242-918273645"; each call gives a new value, so the two
    // folders get different suffixes.
    return std::to_string(::getpid()) + "-" + std::to_string(QRandomGenerator::global()->generate());
}

// A missing or unreadable file gives an empty string.
std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

ServiceLab::ServiceLab() {
    m_stateDir = std::filesystem::temp_directory_path() / ("tavro-lab-" + uniqueName());
    m_programDir = binaryDir() / "lab" / uniqueName();
    std::filesystem::create_directories(m_stateDir);
    std::filesystem::create_directories(m_programDir);
    ::chmod(m_stateDir.c_str(), 0755);
    ::chmod(m_programDir.c_str(), 0755);
    ::chmod(m_programDir.parent_path().c_str(), 0755);
    // Hard links: the service's own path is then this folder, and nothing big is copied.
    std::error_code ec;
    // A hard link fails across file systems, reported through ec, and the program is then copied
    // instead.
    std::filesystem::create_hard_link(binaryDir() / "bin" / "TavroService", m_programDir / "TavroService", ec);
    if (ec) {
        std::filesystem::copy_file(binaryDir() / "bin" / "TavroService", m_programDir / "TavroService");
    }
    // Set in this process as well, so every child started afterwards sees the lab's state
    // directory, including children run without an explicit environment.
    qputenv("TAVRO_STATE_DIR", QByteArray::fromStdString(m_stateDir.string()));
    // The service removes leftover adapters of its name when it starts: it runs in a network namespace of its own.
    m_namespace = "tavro-lab-" + std::to_string(QRandomGenerator::global()->bounded(1u << 30));
    // The name is random below 2^30 so that parallel labs do not collide; a failed add only
    // records a test failure.
    EXPECT_EQ(QProcess::execute("ip", {"netns", "add", QString::fromStdString(m_namespace)}), 0);
}

ServiceLab::~ServiceLab() {
    // Skipped once the supervisor has been stopped or killed, since both clear m_supervisorPid.
    if (m_supervisorPid != 0) {
        stopSupervisor();
    }
    const std::string log = consoleLog();
    // Sanitizer reports of the service end up in its console log.
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
    // The namespace and folders are removed with errors ignored, so cleanup goes on even when
    // parts are already gone.
    QProcess::execute("ip", {"netns", "del", QString::fromStdString(m_namespace)});
    std::error_code ec;
    std::filesystem::remove_all(m_stateDir, ec);
    std::filesystem::remove_all(m_programDir, ec);
    qunsetenv("TAVRO_STATE_DIR");
}

bool ServiceLab::startSupervisor(unsigned restartDelayMs, unsigned restartLimit, unsigned restartWindowMs) {
    // The service is installed as TavroService from the lab's program folder, with the recovery
    // values passed as tavro-scm's restart options.
    const Run installed =
        scm({"install", "TavroService", QString::fromStdString((m_programDir / "TavroService").string()),
             "--restart-delay-ms", QString::number(restartDelayMs), "--restart-limit", QString::number(restartLimit),
             "--restart-window-ms", QString::number(restartWindowMs)});
    if (installed.exitCode != 0) {
        ADD_FAILURE() << "install: " << installed.err;
        return false;
    }
    return runSupervisor();
}

bool ServiceLab::runSupervisor() {
    QProcess supervisor;
    supervisor.setProgram("ip");
    // The supervisor runs inside the lab namespace, so the service it starts inherits that
    // namespace.
    supervisor.setArguments({"netns", "exec", QString::fromStdString(m_namespace),
                             QString::fromStdString((binaryDir() / "tools" / "tavro-scm" / "tavro-scm").string()),
                             "run"});
    supervisor.setStandardOutputFile(QString::fromStdString((m_stateDir / "scm.out").string()));
    // Standard output truncates scm.out and standard error appends to the same file, so both
    // streams end up in it.
    supervisor.setStandardErrorFile(QString::fromStdString((m_stateDir / "scm.out").string()), QIODevice::Append);
    if (!supervisor.startDetached(&m_supervisorPid)) {
        ADD_FAILURE() << "tavro-scm run did not start";
        return false;
    }
    // The socket of a killed supervisor stays behind: up is when one answers on it.
    const bool up = waitFor(
        [] {
            const std::string path = platform::scm::controlSocketPath().string();
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // The copy stops one byte short of sun_path, and the zeroed address keeps the
            // terminator.
            path.copy(address.sun_path, sizeof address.sun_path - 1);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // Only a completed connect counts, so a stale socket file keeps the wait going, for up
            // to 10 seconds.
            const bool answers =
                fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
            if (fd >= 0) {
                ::close(fd);
            }
            return answers;
        },
        10000);
    if (!up) {
        ADD_FAILURE() << "the supervisor did not come up: " << supervisorOutput();
    }
    return up;
}

void ServiceLab::killSupervisor() {
    const pid_t pid = static_cast<pid_t>(m_supervisorPid);
    // Cleared before the checks, so the destructor never tries to stop this supervisor again, even
    // when the kill failed.
    m_supervisorPid = 0;
    ASSERT_NE(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // kill(pid, 0) starts failing once no process has the pid; the wait lasts up to 20 seconds.
    EXPECT_TRUE(waitFor([pid] { return ::kill(pid, 0) != 0; }, 20000)) << "the supervisor did not go";
}

std::string ServiceLab::supervisorOutput() const {
    return readFile(m_stateDir / "scm.out");
}

int ServiceLab::stopSupervisor() {
    // -1 when no supervisor is running.
    if (m_supervisorPid == 0) {
        return -1;
    }
    const pid_t pid = static_cast<pid_t>(m_supervisorPid);
    m_supervisorPid = 0;
    ::kill(pid, SIGTERM);
    // Detached: not our child, so its end is seen by its disappearance.
    const bool gone = waitFor([pid] { return ::kill(pid, 0) != 0; }, 40000);
    // SIGTERM gets up to 40 seconds and SIGKILL follows; the result is 0 only when the supervisor
    // went on its own.
    EXPECT_TRUE(gone) << "the supervisor did not stop";
    if (!gone) {
        ::kill(pid, SIGKILL);
    }
    return gone ? 0 : -1;
}

ServiceLab::Run ServiceLab::runProcess(const QString& program, const QStringList& arguments, const std::string& user,
                                       const QStringList& environment, const QByteArray& input, int timeoutMs,
                                       bool inNamespace) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TAVRO_STATE_DIR", QString::fromStdString(m_stateDir.string()));
    for (const QString& entry : environment) {
        const auto eq = entry.indexOf('=');
        // Each entry is split at its first '=', so "A=b=c" sets A to "b=c".
        env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    process.setProcessEnvironment(env);
    QStringList command = {program};
    command += arguments;
    if (!user.empty()) {
        // runuser goes inside and ip netns exec outside, so the namespace is entered as root
        // before the user changes. For example, user nobody in the namespace gives: ip netns exec
        // <ns> runuser -u nobody -- program arguments.
        command = QStringList{"runuser", "-u", QString::fromStdString(user), "--"} + command;
    }
    if (inNamespace) {
        command = QStringList{"ip", "netns", "exec", QString::fromStdString(m_namespace)} + command;
    }
    // The first word is the program to start; the rest are its arguments.
    process.start(command.takeFirst(), command);
    Run run;
    if (!process.waitForStarted(10000)) {
        // exitCode stays -1 and out stays empty when the program never started.
        run.err = "not started";
        return run;
    }
    process.write(input);
    // Closing the write channel gives the child end of file after the input.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        // The killed process ends in a crash exit, so exitCode becomes -1 and err starts with
        // "timed out" followed by its standard error.
        run.err = "timed out";
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput().toStdString();
    run.err += process.readAllStandardError().toStdString();
    return run;
}

ServiceLab::Run ServiceLab::service(const QStringList& arguments, const std::string& user,
                                    const QStringList& environment) {
    // Of the three runners, only the service runs inside the lab namespace; each call gets up to
    // 30 seconds.
    return runProcess(QString::fromStdString((m_programDir / "TavroService").string()), arguments, user, environment,
                      {}, 30000, true);
}

ServiceLab::Run ServiceLab::scm(const QStringList& arguments) {
    // tavro-scm runs as root, with no extra variables and outside the namespace.
    return runProcess(QString::fromStdString((binaryDir() / "tools" / "tavro-scm" / "tavro-scm").string()), arguments,
                      {}, {}, {}, 30000);
}

ServiceLab::Run ServiceLab::pipe(const QStringList& lines, const QStringList& expect, const std::string& user,
                                 const QStringList& environment, int timeoutMs) {
    // For example, lines {"a", "b"}, expect {"5"} and 15000 ms give the arguments --timeout 15000
    // --expect 5 and the input "a\nb\n". The process limit is then 25000 ms, so tavro-pipe's own
    // timeout comes first.
    QStringList arguments = {"--timeout", QString::number(timeoutMs)};
    for (const QString& type : expect) {
        arguments += {"--expect", type};
    }
    QByteArray input;
    for (const QString& line : lines) {
        input += line.toUtf8() + "\n";
    }
    return runProcess(QString::fromStdString((binaryDir() / "tools" / "tavro-pipe" / "tavro-pipe").string()), arguments,
                      user, environment, input, timeoutMs + 10000);
}

std::optional<platform::services::ServiceRecord> ServiceLab::record() const {
    return platform::services::query("TavroService");
}

std::vector<QJsonObject> ServiceLab::history() const {
    std::vector<QJsonObject> lines;
    // One JSON object per line of the history file; a line that is not JSON becomes an empty
    // object, and a missing file gives no entries.
    std::istringstream text(readFile(platform::scm::historyFile("TavroService")));
    for (std::string line; std::getline(text, line);) {
        lines.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
    }
    return lines;
}

std::string ServiceLab::consoleLog() const {
    return readFile(m_stateDir / "services" / "TavroService.console.log");
}

// For example, after a restart, passing the old process's pid as notPid waits for the state under
// a new process; with notPid 0 a record without a process never qualifies.
bool ServiceLab::waitForState(uint32_t state, uint32_t notPid, int timeoutMs) const {
    return waitFor(
        [&] {
            const auto r = record();
            // A missing record or another state keeps the wait going.
            if (!r || r->state != state) {
                return false;
            }
            // The service reports Stopped before its process has ended, and the supervisor refuses a start until
            // it has: stopped means the process is gone too.
            return state == platform::services::state::Stopped ? r->processId == 0 : r->processId != notPid;
        },
        timeoutMs);
}

bool ServiceLab::waitForClients(int timeoutMs, qint64 pid) const {
    // Looked up in the service's own socket table (its network namespace), without connecting: a probe client
    // would take the one client slot for a moment.
    const std::string folder = (m_stateDir / "pipes").string() + "/";
    return waitFor(
        [&] {
            const auto r = record();
            // A given pid is used as is; otherwise the record's process, read anew on every poll.
            const qint64 process = pid != 0 ? pid : (r ? r->processId : 0);
            if (process == 0) {
                return false;
            }
            // A process's net/unix lists the sockets of its network namespace, which for the
            // service is the lab namespace.
            std::istringstream table(readFile("/proc/" + std::to_string(process) + "/net/unix"));
            for (std::string line; std::getline(table, line);) {
                std::istringstream fields(line);
                std::string num, refs, protocol, flags, type, st, inode, name;
                // The header line and unnamed sockets leave name without the folder prefix, so the
                // check below skips them.
                fields >> num >> refs >> protocol >> flags >> type >> st >> inode >> name;
                // The name is the one bound: a temporary one in the socket's folder, moved into place afterwards.
                if (name.rfind(folder, 0) == 0 && flags == "00010000") {
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
}

bool ServiceLab::waitForHistory(const std::function<bool(const std::vector<QJsonObject>&)>& condition,
                                int timeoutMs) const {
    // history is reread on every poll, so condition sees the whole file each time.
    return waitFor([&] { return condition(history()); }, timeoutMs);
}

void ServiceLab::putProgramFile(const std::string& name, const QByteArray& content, bool executable) {
    QFile file(QString::fromStdString((m_programDir / name).string()));
    // On open failure ASSERT_TRUE returns at once and the mode is left alone; otherwise any old
    // content is replaced and the mode set to 0755 for a script, 0644 otherwise.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
    file.close();
    ::chmod((m_programDir / name).c_str(), executable ? 0755 : 0644);
}

std::vector<QJsonObject> ServiceLab::messages(const Run& run) {
    std::vector<QJsonObject> result;
    std::istringstream text(run.out);
    // Each line of standard output is one reply; a non-JSON line gives an empty object.
    for (std::string line; std::getline(text, line);) {
        result.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
    }
    return result;
}

} // namespace tavro::test
