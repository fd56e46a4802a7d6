#pragma once

// Test double of the diagnostics collection: runs on the global pool like the real one, reports one progress step
// and a result, and can be held mid-collection by the test (a held one reports a second step once released).
#include "Diagnostics/DiagnosticsEnums.h"
#include "platform/PeerCredentials.h"

#include <QFuture>
#include <QObject>
#include <chrono>
#include <optional>
#include <string>

class DiagnosticsHandler : public QObject {
    Q_OBJECT
public:
    explicit DiagnosticsHandler(QObject* parent = nullptr);
    ~DiagnosticsHandler() override;

    void setRequester(const platform::PeerCredentials& requester);
    void collect(std::string outputDirectory);
    void waitForFinished();
    // Recorded only: a held collection goes on until released.
    void requestStop();
    bool waitForFinished(std::chrono::milliseconds limit);

    // For tests: collections started from now on stop after their progress report until released.
    static void holdForTest(bool hold);
    static void releaseForTest();

Q_SIGNALS:
    void collected(std::string status, std::string message, eDiagnostics::DiagnosticsResultCode code,
                   std::string outputPath);
    void progress(eDiagnostics::DiagnosticsStep step, int currentTask, int totalTasks, std::string message);

private:
    QFuture<void> m_future;
};
