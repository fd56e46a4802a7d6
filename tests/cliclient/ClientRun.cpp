#include "ClientRun.h"

#include "WaitFor.h"

#include <QDir>
#include <QProcess>
#include <pwd.h>
#include <unistd.h>

ClientRunner::ClientRunner() {
    QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QString ClientRunner::program() {
    return QStringLiteral(TAVRO_CLIENT_PROGRAM);
}

QProcessEnvironment ClientRunner::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", m_runtime.path());
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    return env;
}

ClientRunner::Result ClientRunner::run(const QStringList& args, bool asNobody, int timeoutMs) {
    QProcess process;
    QProcessEnvironment env = environment();
    QString programName = program();
    QStringList arguments = args;
    if (asNobody) {
        // nobody gets a runtime folder of its own: the session's folder must be private to its user.
        const QString nobodyRuntime = m_runtime.path() + "/nobody";
        QDir().mkpath(nobodyRuntime);
        const passwd* pw = ::getpwnam("nobody");
        if (pw != nullptr && ::chown(nobodyRuntime.toLocal8Bit().constData(), pw->pw_uid, pw->pw_gid) == 0) {
            QFile::setPermissions(nobodyRuntime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        env.insert("XDG_RUNTIME_DIR", nobodyRuntime);
        env.insert("HOME", nobodyRuntime);
        arguments = QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", programName} + args;
        programName = "setpriv";
    }
    process.setProcessEnvironment(env);
    process.start(programName, arguments);
    Result result;
    if (!process.waitForStarted()) {
        return result;
    }
    result.finished = tavro::test::waitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs);
    if (!result.finished) {
        process.kill();
        process.waitForFinished();
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}
