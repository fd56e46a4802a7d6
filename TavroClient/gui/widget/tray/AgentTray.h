#pragma once

#include "Ipc/States.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <string>

namespace eState {
// The client's connection to the service; defined with the connection itself.
enum class ClientServiceConnection : int;
} // namespace eState

// The client's presence in the notification area: an icon for down, in progress and up, a context menu with the
// state, Disconnect/Cancel, Show and Quit, and balloons whose display time depends on whether the same text was
// shown shortly before. Without a tray host the balloons go to the log only.
class AgentTray : public QObject {
    Q_OBJECT
public:
    // Milliseconds since the epoch.
    using Clock = std::function<qint64()>;
    static qint64 wallClock();

    // Decides how long a notification stays: a new text 5000 ms, the same text again only after 20000 ms (then
    // 10000 ms), 0 (suppressed) before.
    class RepeatNotificationManager {
    public:
        static constexpr int newTextMs = 5000;
        static constexpr int repeatedTextMs = 10000;
        static constexpr qint64 repeatQuietMs = 20000;

        explicit RepeatNotificationManager(Clock clock = wallClock);
        int displayMSeconds(const QString& text);

    private:
        Clock m_clock;
        qint64 m_lastTime = 0;
        QString m_lastText;
    };

    // The tray icons, chosen by a QIcon::Mode used as a code.
    static constexpr const char* connectedIcon = ":/images/tavro";
    static constexpr const char* disconnectedIcon = ":/images/tavro_disconnect";
    static constexpr const char* processIcon = ":/images/tavro_process";

    // commandMode: the client runs as the administrator's command-line tool, where a missing tray is no news.
    explicit AgentTray(QObject* parent = nullptr, Clock clock = wallClock, bool commandMode = false);
    ~AgentTray() override;

    // Returns how long the notification stays on the screen, in milliseconds; 0 when none is shown (suppressed, or
    // no tray host).
    int showTray(QSystemTrayIcon::MessageIcon icon, const std::string& text, bool clickable);
    void setTrayIcon(QIcon::Mode mode);

    // For the window and the tests: what the menu shows.
    QString stateText() const { return m_stateAction->text(); }
    const QAction* disconnectAction() const { return m_disconnectAction; }
    const QAction* showAction() const { return m_showAction; }
    const QAction* quitAction() const { return m_quitAction; }
    const QMenu* menu() const { return m_menu.get(); }
    const QSystemTrayIcon* trayIcon() const { return m_trayIcon.get(); }
    // The resource of the icon shown now; empty for none.
    QString iconName() const { return m_iconName; }

signals:
    void showRequest();
    void changeVisibility();
    void unauthorize();
    void quitApplication();
    void messageClicked();

public slots:
    void onUpdateAuthorizationState(eState::Auth state, const QString& message);
    void onUpdateServiceConnectionState(eState::ClientServiceConnection state, const QString& message);

private slots:
    void onTrayActivated(QSystemTrayIcon::ActivationReason reason);
    void onMessageClicked();

private:
    void setState(const QString& line, const QString& action, QIcon::Mode icon);

    std::unique_ptr<QSystemTrayIcon> m_trayIcon;
    std::unique_ptr<QMenu> m_menu;
    // The actions belong to the menu.
    QAction* m_stateAction;
    QAction* m_disconnectAction;
    QAction* m_showAction;
    QAction* m_quitAction;
    RepeatNotificationManager m_repeatManager;
    bool m_messageClickable = false;
    QString m_iconName;
};
