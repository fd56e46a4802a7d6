#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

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
    Result run(const QStringList& args, bool asNobody = false, int timeoutMs = 20000);

    QProcessEnvironment environment() const;
    QString runtimeDir() const { return m_runtime.path(); }

    static QString program();

private:
    QTemporaryDir m_runtime;
};
