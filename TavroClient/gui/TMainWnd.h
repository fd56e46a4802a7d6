#pragma once

#include "Ipc/PipeServer.h"
#include "LogLevel.h"

#include <QJsonObject>
#include <QSharedPointer>
#include <QWidget>
#include <memory>

class ProfileAuthorization;
class ProfilesListModel;
class ServiceConnection;
class QSettings;

// The client's main window. It owns the connection to the service and the single-instance socket through which a
// second instance asks it to show itself, and ends a command-line run with the reply's exit code.
class TMainWnd : public QWidget {
    Q_OBJECT

public:
    explicit TMainWnd(QWidget* parent = nullptr);
    ~TMainWnd() override;

    // The client's stored logging settings (its own user registry).
    bool getLogToFile() const;
    void setLogToFile(bool enabled);
    LogLevel getLogLevel() const;
    void setLogLevel(LogLevel level);

    ServiceConnection* serviceConnection() const { return m_connection; }

public Q_SLOTS:
    void onMessageFromPipeServer(const QJsonObject& message);

private:
    std::unique_ptr<QSettings> m_settings;
    QSharedPointer<ProfilesListModel> m_profiles;
    // The first receiver of the service's messages, the command-line replies included.
    ProfileAuthorization* m_authorizationPage;
    ServiceConnection* m_connection;
    PipeServer m_pipeServer;
};
