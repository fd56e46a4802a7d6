#pragma once

#include "platform/PeerCredentials.h"

#include <QFuture>
#include <QMetaType>
#include <QObject>
#include <optional>
#include <string>

namespace eDiagnostics {

enum DiagnosticsStep { Collecting = 0, Archiving = 1 };

enum DiagnosticsResultCode { Ok = 0, Warning = 1, Info = 2, Error = 3 };

} // namespace eDiagnostics

Q_DECLARE_METATYPE(eDiagnostics::DiagnosticsStep)
Q_DECLARE_METATYPE(eDiagnostics::DiagnosticsResultCode)

// One diagnostics collection into a directory, run on the global thread pool; progress and the result come as
// signals from the pool thread.
class DiagnosticsHandler : public QObject {
    Q_OBJECT
public:
    explicit DiagnosticsHandler(QObject* parent = nullptr);
    ~DiagnosticsHandler() override;

    // The local user who asked: the archive is placed with that user's rights, not the service's.
    void setRequester(const platform::PeerCredentials& requester);

    // Starts the collection and returns at once.
    void collect(std::string outputDirectory);
    // Blocks until the started collection has ended.
    void waitForFinished();

Q_SIGNALS:
    void collected(std::string status, std::string message, eDiagnostics::DiagnosticsResultCode code,
                   std::string outputPath);
    void progress(eDiagnostics::DiagnosticsStep step, int currentTask, int totalTasks, std::string message);

private:
    QFuture<void> m_future;
    std::optional<platform::PeerCredentials> m_requester;
};
