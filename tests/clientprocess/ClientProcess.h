#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <optional>
#include <sys/types.h>

// The limits of waits for what surely comes: far above what a slow, loaded machine takes, so that only a fault
// reaches them. A program (the client, a tool) started, run and ended.
inline constexpr int programLimitMs = 180000;

// One desktop session for the TavroClient program: a home, a runtime folder (0700) and a session id of its own,
// the test's state directory, no session bus (Qt then looks for an XEmbed tray host) and a URL opener on PATH
// that records its argument. A session of another account hands the folders to that account.
class ClientSession {
public:
    struct Account {
        QString name;
        uid_t uid = 0;
        gid_t gid = 0;
    };

    explicit ClientSession(std::optional<Account> account = std::nullopt);
    bool valid() const { return m_dir.isValid(); }

    QString home() const { return m_dir.path() + "/home"; }
    QString runtimeDir() const { return m_dir.path() + "/run"; }
    QString sessionId() const { return m_sessionId; }
    // The session's own folder inside the runtime folder, where the lock and the instance socket live.
    QString sessionFolder() const { return runtimeDir() + "/tavro/session-" + m_sessionId; }
    // What the URL opener was given, one argument a line.
    QString openerLog() const { return m_dir.path() + "/opened.txt"; }
    const std::optional<Account>& account() const { return m_account; }

    // Without a display variable the client picks the offscreen platform itself.
    QProcessEnvironment environment() const;

    // Points this test process at the same session, for locks and sockets it takes on the client's behalf.
    void enterHere() const;

private:
    QTemporaryDir m_dir;
    QString m_sessionId;
    std::optional<Account> m_account;
};

// The real TavroClient in a session, its standard error read as it comes.
class ClientProcess {
public:
    static QString program();

    // env: the session's environment when empty. terminal: a terminal device for all three standard streams, as
    // when started from a console (log() then stays empty); pipes when empty.
    ClientProcess(const ClientSession& session, const QStringList& args, const QProcessEnvironment& env = {},
                  const QString& terminal = {});
    ~ClientProcess();
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    bool started() const { return m_started; }
    // Runs the test's event loop (the scripted peer lives there) until the text shows in standard error.
    bool waitForLog(const QString& text, int timeoutMs = programLimitMs);
    // Until the process ended; its exit code (-1 after a crash) or none when it still runs.
    std::optional<int> waitForExit(int timeoutMs = programLimitMs);
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    qint64 pid() const { return m_process.processId(); }
    QString log();
    int count(const QString& text) { return static_cast<int>(log().count(text)); }
    void stop();

private:
    QProcess m_process;
    QString m_err;
    bool m_started = false;
    bool m_terminal = false;
};

// A throw-away local account, removed again with the object.
class TestAccount {
public:
    TestAccount();
    ~TestAccount();
    TestAccount(const TestAccount&) = delete;
    TestAccount& operator=(const TestAccount&) = delete;
    bool valid() const { return m_account.has_value(); }
    const ClientSession::Account& account() const { return *m_account; }

private:
    QString m_name;
    std::optional<ClientSession::Account> m_account;
};
