#pragma once

// Test double of the user session: the interface the service core uses, recording what it is asked, greeting the
// client from its constructor as the real one does, and letting the test drive its state and signals.
#include "Ipc/States.h"

#include <QJsonObject>
#include <QObject>
#include <string>
#include <string_view>

class ClientConnection;

class UserSession : public QObject {
    Q_OBJECT
public:
    explicit UserSession(ClientConnection& connection, QObject* parent = nullptr);
    ~UserSession() override;

    eState::Auth getState() const { return m_state; }

    // For tests: the session alive now (null when none), and a state change as the real session reports it.
    static UserSession* current();
    void setStateForTest(eState::Auth state, const std::string& text);

Q_SIGNALS:
    void sessionStarting();
    void sessionClosed();
    void ngfwAddressLoaded(std::string_view host);
    void updateClientState(eState::Auth state, const std::string& text);
    void requestToken(const std::string& domain, const std::string& accessToken);
    void authChangedServer(std::string_view host);
    void wgStatisticsChanged(const QJsonObject& statistics);
    void requested2FACode(const std::string& message);
    void failed2FAWaiting();
    void welcomeUrlReceived(const std::string& url);

public Q_SLOTS:
    void onAuthRequest(std::string_view host, std::string_view login, std::string_view password);
    void onSsoAuthRequest(std::string_view host, std::string_view domain);
    void onSsoToken(const std::string& token);
    void onConfirm2FA(const std::string& code);
    void onUnauthentication();

private:
    eState::Auth m_state = eState::Auth::Disconnected;
};
