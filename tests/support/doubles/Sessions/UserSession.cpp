/*
 * The constructor wires the session to the ClientConnection in both directions. Connection
 * requests reach the on… slots, which only record their arguments. The session's own signals are
 * forwarded to the matching send methods of the connection. Right after wiring, it emits the
 * stored UtmAddress setting and a Disconnected state, so the client gets both through the
 * connection as soon as the session exists. The newest instance is current until it is destroyed.
 */
#include "Sessions/UserSession.h"

#include "Recorder.h"
#include "ServiceCore/ClientConnection.h"
#include "platform/Registry.h"

#include <QSettings>

namespace {
UserSession* currentSession = nullptr;
}

UserSession::UserSession(ClientConnection& connection, QObject* parent) : QObject(parent) {
    tavro::test::Recorder::instance().add("UserSession");
    currentSession = this;
    connect(&connection, &ClientConnection::authRequest, this, &UserSession::onAuthRequest);
    connect(&connection, &ClientConnection::ssoAuthRequest, this, &UserSession::onSsoAuthRequest);
    connect(&connection, &ClientConnection::ssoToken, this, &UserSession::onSsoToken);
    connect(&connection, &ClientConnection::confirm2FA, this, &UserSession::onConfirm2FA);
    connect(&connection, &ClientConnection::unauthentication, this, &UserSession::onUnauthentication);
    // These outgoing connections must exist before the two emits at the end of the constructor, or
    // those first messages would reach no one.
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
    // With fallbacks off, QSettings reads only this exact scope and application, not the more
    // general locations.
    settings->setFallbacksEnabled(false);
    // A missing key gives an invalid QVariant, so an empty host is sent.
    Q_EMIT ngfwAddressLoaded(settings->value(QStringLiteral("UtmAddress")).toString().toStdString());
    // Goes through setStateForTest so that m_state and the client both start at Disconnected.
    setStateForTest(eState::Auth::Disconnected, "Disconnected");
}

UserSession::~UserSession() {
    tavro::test::Recorder::instance().add("~UserSession");
    // Same guard as in DeviceSession: the pointer is cleared only while it still names this
    // object.
    if (currentSession == this) {
        currentSession = nullptr;
    }
}

UserSession* UserSession::current() {
    return currentSession;
}

void UserSession::setStateForTest(eState::Auth state, const std::string& text) {
    m_state = state;
    Q_EMIT updateClientState(state, text);
}

void UserSession::onAuthRequest(std::string_view host, std::string_view login, std::string_view password) {
    // The parts are joined with single spaces, so a test matches the exact text, for example
    // "onAuthRequest h u p".
    tavro::test::Recorder::instance().add("onAuthRequest " + std::string(host) + " " + std::string(login) + " " +
                                          std::string(password));
}

void UserSession::onSsoAuthRequest(std::string_view host, std::string_view domain) {
    tavro::test::Recorder::instance().add("onSsoAuthRequest " + std::string(host) + " " + std::string(domain));
}

void UserSession::onSsoToken(const std::string& token) {
    tavro::test::Recorder::instance().add("onSsoToken " + token);
}

void UserSession::onConfirm2FA(const std::string& code) {
    tavro::test::Recorder::instance().add("onConfirm2FA " + code);
}

void UserSession::onUnauthentication() {
    tavro::test::Recorder::instance().add("onUnauthentication");
}
