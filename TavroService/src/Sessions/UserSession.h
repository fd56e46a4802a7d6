#pragma once

#include "Ipc/States.h"

#include <QJsonObject>
#include <QObject>
#include <string>
#include <string_view>

class ClientConnection;

// The gateway session of the user whose client is connected. Created for each accepted client and deleted when
// that client goes; its constructor greets the client (the default gateway address and the first state).
class UserSession : public QObject {
    Q_OBJECT
public:
    explicit UserSession(ClientConnection& connection, QObject* parent = nullptr);
    ~UserSession() override;

    eState::Auth getState() const { return m_state; }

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
    void setState(eState::Auth state, std::string_view text);

    eState::Auth m_state = eState::Auth::Disconnected;
};
