#pragma once

#include "DiagnosticsEnums.h"
#include "platform/PeerCredentials.h"

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

// One diagnostics collection: five pieces of the computer's and the agent's state in one zip archive, placed in
// the requested folder with the requester's rights. Every look into that folder is a child acting as the requester,
// under its deadline; the service itself never touches the folder. The collection runs on a thread pool of its
// own, which nothing waits for when the process ends; progress and the one result leave by signals from that
// thread.
class DiagnosticsHandler : public QObject {
    Q_OBJECT

public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    explicit DiagnosticsHandler(QObject* parent = nullptr);
    // Tests give the clock (two collections in one second).
    DiagnosticsHandler(QObject* parent, Clock clock);
    ~DiagnosticsHandler() override;

    // Who asked: the archive is written with these ids; without them every collection is refused.
    void setRequester(const platform::PeerCredentials& requester);
    void collect(std::string outputDir);
    void waitForFinished();
    // Asks a running collection to end at its next step, without placing its archive.
    void requestStop();
    // Waits at most `limit` for the collection; true when it has ended.
    bool waitForFinished(std::chrono::milliseconds limit);

Q_SIGNALS:
    void collected(std::string status, std::string message, eDiagnostics::DiagnosticsResultCode code,
                   std::string outputPath);
    void progress(eDiagnostics::DiagnosticsStep step, int currentTask, int totalTasks, std::string message);

private:
    // `party`: the budget its lines draw from (empty: none).
    void doCollect(QPromise<void>& promise, std::string outputDir, std::string party);
    void runCollection(const std::string& outputDir, bool& reported);
    std::string currentTimestamp() const;
    void cleanTempDirs() const;

    QFuture<void> m_future;
    Clock m_clock;
    std::optional<platform::PeerCredentials> m_requester;
    std::atomic<bool> m_stopRequested{false};
};
