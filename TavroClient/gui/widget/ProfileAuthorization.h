#pragma once

#include "Ipc/States.h"
#include "domain/ServiceConnection.h"

#include <QJsonObject>
#include <QSharedPointer>
#include <QTimer>
#include <QWidget>
#include <memory>

class Ui_ProfileAuthorization;
class ElidedLabel;
class ProfileInfoBase;
class ProfilesListModel;
class WireguardsStatsLayout;

// The first page of the window: pick a profile and connect, cancel or disconnect; the state of the user's
// connection, the device-VPN line, the status of a running diagnostics collection and, with "show-wg-stats", the
// tunnel statistics. It is also the first receiver of every service message for the pages, the replies to
// command-line requests included, which end the run with their exit code.
class ProfileAuthorization : public QWidget {
    Q_OBJECT

public:
    // The diagnostics line is hidden this long after a result.
    static constexpr int diagnosticsResetMs = 30000;

    ProfileAuthorization(QSharedPointer<ProfilesListModel> model, QWidget* parent,
                         int diagnosticsResetIntervalMs = diagnosticsResetMs);
    ~ProfileAuthorization() override;

    // Null when the combo box has no valid current index.
    ProfileInfoBase* currentProfile() const { return m_currentProfile; }
    void selectProfile(int index);

Q_SIGNALS:
    void startAuthorization(int profileIndex);
    void cancelAuthorization();
    void showSettings();
    void diagnosticsUpdated(const QJsonObject& message);
    void updateShowDiagnosticsBtnEnabled(bool enabled);
    void showDiagnostics();

public Q_SLOTS:
    void onUpdateAuthorizationState(eState::Auth state, const QString& message);
    void onUpdateServiceConnectionState(eState::ClientServiceConnection state, const QString& message);
    void onMessageForUi(const QJsonObject& message);
    void onStartDiagnostics(const QString& outputPath);
    void onAuthControl();
    void onCurrentIndexChanged(int index);
    void onLinkActivated(const QString& link);

private:
    void insertWgStatisticTable();
    void setCaption(const QString& caption);
    void setStatusText(const QString& text);
    void hideStatistics();
    void hideDiagnosticsLine();
    void showStatistics(const QJsonObject& statistics);
    void showDeviceVpnState(const QJsonObject& message);
    void showDiagnosticsResult(const QJsonObject& message);
    void restartClient(const QJsonObject& message);

    std::unique_ptr<Ui_ProfileAuthorization> m_ui;
    QSharedPointer<ProfilesListModel> m_model;
    // Deleted before the page's child widgets: its table view is one of them.
    std::unique_ptr<WireguardsStatsLayout> m_stats;
    ElidedLabel* m_deviceVpnLabel;
    bool m_busy = false;
    ProfileInfoBase* m_currentProfile = nullptr;
    QTimer m_diagnosticsResetTimer;
};
