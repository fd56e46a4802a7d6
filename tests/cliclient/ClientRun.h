#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// The limits of waits for what surely comes: far above what a slow, loaded machine takes, so that only a fault
// reaches them. A TavroClient program started, run and ended; something this process's event loop delivers.
inline constexpr int programLimitMs = 180000;
inline constexpr int eventLimitMs = 60000;

// Runs the TavroClient program as a command-line tool in the test's state directory and a session runtime
// folder of its own, keeping the test's event loop running meanwhile (the scripted service lives on it).
class ClientRunner {
public:
    struct Result {
        int exitCode = -1;
        bool finished = false;
        QString out;
        QString err;
    };

    ClientRunner();
    bool valid() const { return m_runtime.isValid(); }

    // With asNobody the program runs as the user "nobody".
    Result run(const QStringList& args, bool asNobody = false, int timeoutMs = programLimitMs);

    QProcessEnvironment environment() const;
    QString runtimeDir() const { return m_runtime.path(); }

    static QString program();

private:
    QTemporaryDir m_runtime;
};
