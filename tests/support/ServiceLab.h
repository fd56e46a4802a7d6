#pragma once

#include "platform/ServiceRecords.h"

#include <QByteArray>
#include <QJsonObject>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavro::test {

// The real service under the real supervisor: a state directory of its own (open to other users, so that
// non-root clients can reach the socket), a program folder with the service (hard links of the built programs,
// so the service finds what sits beside it), the supervisor of that state directory, and clients run through
// tavro-pipe as root or as another user. Everything is removed again, the supervisor stopped first.
class ServiceLab {
public:
    ServiceLab();
    ~ServiceLab();
    ServiceLab(const ServiceLab&) = delete;
    ServiceLab& operator=(const ServiceLab&) = delete;

    struct Run {
        int exitCode = -1;
        std::string out;
        std::string err;
    };

    const std::filesystem::path& stateDir() const { return m_stateDir; }
    const std::filesystem::path& programDir() const { return m_programDir; }
    // The network namespace the service runs in.
    const std::string& networkNamespace() const { return m_namespace; }

    // Starts "tavro-scm run" and installs the service with the given recovery values.
    bool startSupervisor(unsigned restartDelayMs = 100, unsigned restartLimit = 5, unsigned restartWindowMs = 60000);
    // Starts "tavro-scm run" alone, over the records as they are.
    bool runSupervisor();
    // Stops the supervisor with SIGTERM (which stops the service first); its exit code.
    int stopSupervisor();
    // Kills the supervisor with SIGKILL and waits until it is gone; its service is left to itself.
    void killSupervisor();
    // What the supervisor printed.
    std::string supervisorOutput() const;

    // The service program with the arguments, as the user (empty: root), with extra "NAME=value" variables.
    Run service(const QStringList& arguments, const std::string& user = {}, const QStringList& environment = {});
    Run scm(const QStringList& arguments);
    // tavro-pipe: the input lines, then waits for the expected types (numbers or names).
    Run pipe(const QStringList& lines, const QStringList& expect, const std::string& user = {},
             const QStringList& environment = {}, int timeoutMs = 15000);

    std::optional<platform::services::ServiceRecord> record() const;
    std::vector<QJsonObject> history() const;
    std::string consoleLog() const;
    // Waits until the record shows the state, with a process other than notPid when given; Stopped also waits for
    // the process to have ended.
    bool waitForState(uint32_t state, uint32_t notPid = 0, int timeoutMs = 20000) const;
    // Waits until the service listens on its socket (it reports RUNNING before it listens); the process is the
    // record's unless given.
    bool waitForClients(int timeoutMs = 20000, qint64 pid = 0) const;
    bool waitForHistory(const std::function<bool(const std::vector<QJsonObject>&)>& condition,
                        int timeoutMs = 20000) const;

    // A file beside the service; a script is made executable.
    void putProgramFile(const std::string& name, const QByteArray& content, bool executable = false);

    // The replies tavro-pipe printed, one object per line.
    static std::vector<QJsonObject> messages(const Run& run);

private:
    Run runProcess(const QString& program, const QStringList& arguments, const std::string& user,
                   const QStringList& environment, const QByteArray& input, int timeoutMs, bool inNamespace = false);

    std::filesystem::path m_stateDir;
    std::filesystem::path m_programDir;
    std::string m_namespace;
    qint64 m_supervisorPid = 0;
};

} // namespace tavro::test
