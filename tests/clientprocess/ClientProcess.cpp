/*
 * Builds throw-away desktop sessions in a temporary folder, starts the client program inside one
 * and manages local test accounts. A TestAccount's Account can be handed to ClientSession, which
 * then gives its home and runtime folders to that account; the session's environment() is the
 * default environment of a ClientProcess, which starts the program through setpriv for such an
 * account. ClientProcess collects standard error into m_err on each log() call and kills the
 * program in stop() or on destruction.
 */
#include "ClientProcess.h"

#include "WaitFor.h"

#include <QDir>
#include <QFile>
#include <atomic>
#include <pwd.h>
#include <unistd.h>

namespace {

constexpr QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

QString nextSessionId() {
    static std::atomic<int> counter{0};
    // The process id's last five digits, times 100, plus a suffix from 1 to 100: pid 123456 gives
    // 2345601 for the first session, 2345602 for the next.
    return QString::number(static_cast<long>(::getpid() % 100000) * 100 + counter++ % 100 + 1);
}

bool run(const QString& program, const QStringList& args) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, args);
    // A run that outlasts the limit, crashes or ends with a non-zero code counts as a failure.
    return process.waitForFinished(programLimitMs) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

} // namespace

ClientSession::ClientSession(std::optional<Account> account) : m_sessionId(nextSessionId()), m_account(account) {
    if (!m_dir.isValid()) {
        // No folders or opener are made; valid() then reports false.
        return;
    }
    // Reachable by the session's account; everything of its own stays private to it.
    QFile::setPermissions(m_dir.path(),
                          ownerOnly | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    QDir().mkpath(home());
    QDir().mkpath(runtimeDir());
    QDir().mkpath(m_dir.path() + "/bin");
    // Set after mkpath, which creates the folder with the default mode.
    QFile::setPermissions(runtimeDir(), ownerOnly);
    QFile opener(m_dir.path() + "/bin/xdg-open");
    if (opener.open(QIODevice::WriteOnly)) {
        // The script appends its first argument as one line to openerLog(), whose path sits inside
        // single quotes.
        opener.write(QByteArray("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '") + openerLog().toLocal8Bit() + "'\n");
        opener.close();
        opener.setPermissions(ownerOnly | QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup);
    }
    if (m_account) {
        for (const QString& folder : {home(), runtimeDir()}) {
            if (::chown(folder.toLocal8Bit().constData(), m_account->uid, m_account->gid) != 0) {
                // A failed chown drops the account, so the program then starts under this
                // process's own account; callers check account().
                m_account.reset();
                return;
            }
        }
        // The opener's record is written by the session's account.
        QFile record(openerLog());
        // Created empty before the chown, so that the account can append to it.
        if (record.open(QIODevice::WriteOnly)) {
            record.close();
            ::chown(openerLog().toLocal8Bit().constData(), m_account->uid, m_account->gid);
        }
    }
}

QProcessEnvironment ClientSession::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home());
    env.insert("XDG_RUNTIME_DIR", runtimeDir());
    env.insert("TAVRO_SESSION_ID", m_sessionId);
    env.insert("TAVRO_STATE_DIR", qEnvironmentVariable("TAVRO_STATE_DIR"));
    // The session's bin folder comes first, so its recording xdg-open is found before any other.
    env.insert("PATH", m_dir.path() + "/bin:" + env.value("PATH", "/usr/bin:/bin"));
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        env.remove(name);
    }
    if (m_account) {
        env.insert("USER", m_account->name);
        env.insert("LOGNAME", m_account->name);
    }
    return env;
}

void ClientSession::enterHere() const {
    qputenv("XDG_RUNTIME_DIR", runtimeDir().toLocal8Bit());
    qputenv("TAVRO_SESSION_ID", m_sessionId.toLocal8Bit());
}

QString ClientProcess::program() {
    return QStringLiteral(TAVRO_CLIENT_PROGRAM);
}

ClientProcess::ClientProcess(const ClientSession& session, const QStringList& args, const QProcessEnvironment& env,
                             const QString& terminal) {
    m_process.setProcessEnvironment(env.isEmpty() ? session.environment() : env);
    m_terminal = !terminal.isEmpty();
    if (m_terminal) {
        m_process.setStandardInputFile(terminal);
        m_process.setStandardOutputFile(terminal, QIODevice::Append);
        m_process.setStandardErrorFile(terminal, QIODevice::Append);
    }
    m_process.setWorkingDirectory(session.home());
    if (const auto& account = session.account()) {
        // setpriv sets the real and effective ids and clears supplementary groups before running
        // the client.
        m_process.start("setpriv",
                        QStringList{"--reuid=" + QString::number(account->uid),
                                    "--regid=" + QString::number(account->gid), "--clear-groups", "--", program()} +
                            args);
    } else {
        m_process.start(program(), args);
    }
    m_started = m_process.waitForStarted();
    if (terminal.isEmpty()) {
        // With pipes, the client reads end-of-file on standard input at once.
        m_process.closeWriteChannel();
    }
}

ClientProcess::~ClientProcess() {
    stop();
}

QString ClientProcess::log() {
    if (m_terminal) {
        // On a terminal, standard error goes to the device, so there is no stream to read.
        return m_err;
    }
    // Appended, because readAllStandardError empties Qt's buffer on each call.
    m_err += QString::fromLocal8Bit(m_process.readAllStandardError());
    return m_err;
}

bool ClientProcess::waitForLog(const QString& text, int timeoutMs) {
    return tavro::test::waitFor([&] { return log().contains(text); }, timeoutMs);
}

std::optional<int> ClientProcess::waitForExit(int timeoutMs) {
    if (!tavro::test::waitFor([&] { return m_process.state() == QProcess::NotRunning; }, timeoutMs)) {
        return std::nullopt;
    }
    // Collects the last of standard error, so that log() after the exit is complete.
    log();
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

void ClientProcess::stop() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(programLimitMs);
    }
    log();
}

TestAccount::TestAccount() : m_name(QStringLiteral("tvrcp%1").arg(::getpid() % 1000000)) {
    if (!run("useradd", {"--no-create-home", "--no-user-group", "--shell", "/usr/sbin/nologin", m_name})) {
        return;
    }
    const passwd* entry = ::getpwnam(m_name.toLocal8Bit().constData());
    if (entry == nullptr) {
        // The account was made but cannot be looked up: it is removed here, and m_account stays
        // empty so the destructor does not remove it again.
        run("userdel", {m_name});
        return;
    }
    m_account = ClientSession::Account{m_name, entry->pw_uid, entry->pw_gid};
}

TestAccount::~TestAccount() {
    if (m_account) {
        run("userdel", {m_name});
    }
}
