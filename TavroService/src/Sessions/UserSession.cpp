#include "Sessions/UserSession.h"

#include "Logger.h"
#include "ServiceCore/ClientConnection.h"
#include "platform/Registry.h"

#include <QCoreApplication>
#include <QSettings>

TAVRO_UNIT_LOGGER(logger);

namespace {

std::string translated(const char* text) {
    return QCoreApplication::translate("UserSession", text).toLocal8Bit().toStdString();
}

} // namespace

// Placeholder until the gateway sessions are built: it greets the client as the real session does and refuses
// every login openly.
UserSession::UserSession(ClientConnection& connection, QObject* parent) : QObject(parent) {
    logger->trace("UserSession");
    connect(&connection, &ClientConnection::authRequest, this, &UserSession::onAuthRequest);
    connect(&connection, &ClientConnection::ssoAuthRequest, this, &UserSession::onSsoAuthRequest);
    connect(&connection, &ClientConnection::ssoToken, this, &UserSession::onSsoToken);
    connect(&connection, &ClientConnection::confirm2FA, this, &UserSession::onConfirm2FA);
    connect(&connection, &ClientConnection::unauthentication, this, &UserSession::onUnauthentication);
    connect(this, &UserSession::ngfwAddressLoaded, &connection, &ClientConnection::sendNgfwAddress);
    connect(this, &UserSession::updateClientState, &connection, &ClientConnection::sendClientState);
    connect(this, &UserSession::requestToken, &connection, &ClientConnection::sendRequestToken);
    connect(this, &UserSession::authChangedServer, &connection, &ClientConnection::sendCurrentAuthServer);
    connect(this, &UserSession::wgStatisticsChanged, &connection, &ClientConnection::sendWgStatistics);
    connect(this, &UserSession::requested2FACode, &connection, &ClientConnection::sendRequested2FACode);
    connect(this, &UserSession::failed2FAWaiting, &connection, &ClientConnection::sendFailed2FAWaiting);
    connect(this, &UserSession::welcomeUrlReceived, &connection, &ClientConnection::sendWelcomeUrlReceived);

    const auto settings =
        platform::openSettings(QSettings::SystemScope, QStringLiteral("Tavro"), QStringLiteral("Agent"));
    settings->setFallbacksEnabled(false);
    const std::string address = settings->value(QStringLiteral("UtmAddress")).toString().toLocal8Bit().toStdString();
    Q_EMIT ngfwAddressLoaded(address);
    setState(eState::Auth::Disconnected, translated("Disconnected"));
}

UserSession::~UserSession() {
    logger->trace("~UserSession");
}

void UserSession::onAuthRequest(std::string_view /*host*/, std::string_view /*login*/, std::string_view /*password*/) {
    setState(eState::Auth::Error, translated("Gateway sessions are not available in this build"));
}

void UserSession::onSsoAuthRequest(std::string_view /*host*/, std::string_view /*domain*/) {
    setState(eState::Auth::Error, translated("Gateway sessions are not available in this build"));
}

void UserSession::onSsoToken(const std::string& /*token*/) {
    logger->debug("Authorization was completed before token is received");
}

void UserSession::onConfirm2FA(const std::string& /*code*/) {
    // Outside the wait for a code the code is refused; it never ends the service.
    logger->warn("Service not in require2FA mode");
}

void UserSession::onUnauthentication() {
    if (m_state == eState::Auth::Disconnected) {
        return;
    }
    logger->debug("Disconnect request from client");
    setState(eState::Auth::Disconnected, translated("Disconnected"));
}

void UserSession::setState(eState::Auth state, std::string_view text) {
    m_state = state;
    Q_EMIT updateClientState(state, std::string(text));
}
