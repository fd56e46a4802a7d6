#pragma once

#include "GatewayStates.h"
#include "GatewayTimings.h"
#include "GatewayTransport.h"
#include "LogBudget.h"
#include "TurnSlices.h"
#include "Wireguard/WgStats.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QSslError>
#include <QTimer>
#include <QUrl>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class ConnectionInterceptor;

namespace Ztna {
class ZtnaHandler;
}

// One authorization attempt of one session against the gateway: the HTTPS probe, the secure WebSocket, the
// authorization conversation, the third factor, posture answers and the tunnel order. It never retries by
// itself: every outcome is `failed` or a `redirectRequest` to the session, which owns the tunnel and decides
// about new attempts. Event-loop thread only (the terminal-user map has its own lock).
class NGFWAuthorization : public QObject {
    Q_OBJECT

public:
    enum AuthKind : int { None = -1, Password = 0, DeviceVpn = 1, Sso = 2, Terminal = 3 };

    // The gateway's messages handed to the engine in one turn of the event loop (the rest wait for the next
    // turn): at most this many, and no more once their text has reached the second figure or one of them has
    // built a tunnel or changed its routes. Then what may wait: past either bound the attempt ends as a lost
    // connection.
    static constexpr int messagesPerTurn = 8;
    static constexpr qint64 charactersPerTurn = 1024 * 1024;
    static constexpr qsizetype maxWaitingMessages = 65536;
    static constexpr qint64 maxWaitingCharacters = GatewayTransport::maxIncomingMessageSize;

    // A welcome URL may have this many bytes, what any HTTP recipient is expected to take (a signed token in the
    // query is common); a longer one is not opened at all, since a cut URL names another page.
    static constexpr std::size_t maxWelcomeUrlBytes = 8000;

    // Without a transport factory the engine reaches gateways over the network (`WebSocketTransport`).
    explicit NGFWAuthorization(QObject* parent, GatewayTimings timings = {}, GatewayTransport::Factory transports = {});
    ~NGFWAuthorization() override;

    void initPasswordAuthorization(std::string_view login, std::string_view password);
    void initSSOAuthorization(std::string_view domain);
    void initDeviceVpnAuthorization();
    void initTerminalAuthorization();
    // An engine started at an account's request: what its gateway makes the log say is drawn from that account's
    // budget, whichever host it names. The engines the service starts itself are their configured gateway's.
    void setOwnerParty(std::string party) {
        m_gatewayParty = party;
        m_ownerParty = std::move(party);
    }
    // The party that pays for what this engine's gateway makes the log say, on any thread (the tunnel's too).
    const std::string& logParty() const { return m_gatewayParty; }

    // Probes one gateway host and then opens the WebSocket to it.
    void sendHttpsRequest(const QUrl& url, bool moreHosts);

    void sendToken(std::string_view token);
    void send2FACredits(const std::string& code);
    void sendAuthTerminalUserRequest(std::string_view termServerId, std::string_view userName,
                                     std::string_view userDomain, std::string_view userId);
    void sendUnauthTerminalUserRequest(std::string_view termServerId, std::string_view userName,
                                       std::string_view userDomain, const std::string& userId);

    eState::Server getState() const { return state; }
    int getAuthKind() const { return authKind; }

Q_SIGNALS:
    void connected();
    void dataPlaneCompleted();
    void updateRequired(QUrl url);
    void redirectRequest(bool withoutDecrementUrl);
    void redirectRequest(const QUrl& url);
    void failed(const std::string& message, qint64 timeout, bool permanent);
    void requestToken(const std::string& ngfwDomain, const std::string& accessToken);
    void authStateChanged(const QJsonObject& jsonObject);
    void requested2FACode(const std::string& message);
    void processing3faCSRSent();
    void processing3faCertSent();
    void failed2FAWaiting();
    void waitingZTNA();
    void ztnaCheckCompleted();
    void waiting2FAAndZTNA();
    void welcomeUrlReceived(const std::string& welcomeUrl);
    void terminalUserAuthCompleted(const std::string& userId, const std::string& virtualIP);
    void terminalUserAuthFailed(const std::string& userId);
    void terminalUserUnauthCompleted(const std::string& userId);
    void terminalUserUnauthFailed(const std::string& userId);
    void setRoutes(const std::vector<std::pair<QHostAddress, int>>& routes);
    void deleteTLS();
    void startTLS(const QJsonObject& tlsConfig, const std::string& certPem, const std::string& privateKey,
                  uint32_t endpointIPv4Address);
    void deleteWireguard();
    void startWireguard(const QJsonObject& config, const std::string& secretKey, uint32_t endpointIPv4Address);

public Q_SLOTS:
    void onFailedSetRoutes();
    void onTLSConnectionCompleted();
    void onTLSConnectionClosed();
    void onWireguardCompleted();
    void onWireguardError();
    void onWireguardStatistic(const wireguard::wgstats& statistic);
    // Building the ordered tunnel failed: the attempt ends, the service goes on.
    void onTunnelCreationFailed(const std::string& message);

private Q_SLOTS:
    void stopAuthorization(qint64 timeout, const std::string& message, bool permanent = false);
    void onSocketConnected();
    void onSocketMessage(const QString& data);
    void onSocketBinaryMessage(const QByteArray& data);
    void onSocketDisconnected();
    void onSocketError(QAbstractSocket::SocketError error);
    void onSocketSslError(const QList<QSslError>& errors);
    void onAuthorizationResponseTimedout();
    void onNgfwPong(quint64 elapsedTime, const QByteArray& payload);
    void onPingTimeout();
    eState::TerminalUser getTerminalUserState(const std::string& userUUID);
    void setTerminalUserState(std::string_view userUUID, eState::TerminalUser state);

private:
    enum class Tunnel { None, Wireguard, Tls };

    bool check3FaStateBeforeConnection(bool requireCertificate);
    void onProbeFinished(int status, const std::optional<QByteArray>& location, const QUrl& url);
    void createWebSocket(const QUrl& url);
    void onOpenTimeout();
    void deleteSocket();
    // Stops the socket's timers and detaches its signals, leaving it open.
    void detachSocket();
    void abortProbe();

    // False when the message could not go out (the attempt has then ended, or had ended before).
    bool writeToSocketJson(const QJsonObject& object);
    bool writeToSocketBytes(const QByteArray& bytes);
    // False when what waits for the gateway, with `more` bytes added, would pass its bound: the attempt has then
    // ended as a lost connection.
    bool backlogWithin(qint64 more);
    // Ends the attempt as a lost connection.
    void endAsLost();
    // One message of the waiting ones; true while more wait.
    bool handleNextMessage();
    void handleMessageText(const QString& data);
    void dropWaitingMessages();
    void applyHeldRoutes();
    // The count lines of what was passed over draw from the gateway's budget; one held back leaves its count to
    // the next. The engine's end writes what is left.
    void reportPassedOverRouteUpdates(bool atEnd = false);
    void checkFailed(std::string_view message, qint64 timeout, bool permanent);
    // A fault of the gateway's input: logged at warn level, the attempt ends.
    void protocolFault(const std::string& text);
    void setAuthorizedState(eState::Server newState);
    void releaseDataPlane();

    void dispatchMessage(const QJsonObject& message);
    void handleUnexpectedMessage(eMessage::TypeNgfw type, const QJsonObject& message);
    void handleUpdate(const QJsonObject& message);
    void sendAuthRequest();
    void handleAuthState(const QJsonObject& message);
    void handle2faRequired(const QJsonObject& message);
    void handleSso(const QJsonObject& message);
    void handleZtnaCheck(const QJsonObject& message);
    void checkAndProceedAfter2FAAndZTNA();
    void handleConnectionType(std::string_view connectionType);
    void handleTunnelAnswer(eMessage::TypeNgfw type, const QJsonObject& message);
    void buildTunnel(const QJsonObject& order);
    void buildHeldOrder();
    void reportPassedOverOrders(bool atEnd = false);
    bool handleTerminalTunnelAddress(const QJsonObject& message);
    void handleUpdateRoutes(const QJsonObject& message);
    void processWelcomeUrl();
    void requiredCertificateHandler(const QByteArray& serverNonce);
    void certificateIssuedMessageHandler(const QJsonObject& message);
    void terminalUserAuthStateHandler(const QJsonObject& message);
    std::string peerAddressText() const;
    // Every line a message or an event of the gateway's transport causes is drawn from that gateway's budget.
    LogBudget::Scope gatewayScope() const { return LogBudget::Scope(m_gatewayParty); }

    eState::Server state = eState::Server::NoSession;
    QTimer responseTimer;
    QTimer webSocketTimeoutTimer;
    QTimer pingTimer;
    bool pongReceived = false;
    bool moreHosts = false;
    QPointer<GatewayTransport> m_socket;
    std::unordered_map<std::string, eState::TerminalUser> terminalUsers;
    std::mutex terminalUsersMutex;
    QSharedPointer<ConnectionInterceptor> connectionInterceptor;
    int authKind = None;
    std::string login;
    std::string password;
    std::string domain;
    bool ssoFirstToken = true;
    std::string ssoSessionToken;
    std::string twoFaSessionId;
    std::string authToken;
    std::string sessionId;
    bool dataPlaneUp = false;
    std::unique_ptr<Ztna::ZtnaHandler> ztnaHandler;
    std::string connectionType;
    std::string welcomeUrl;
    bool oldPort = false;
    std::string secretKey;
    std::string publicKey;
    QJsonObject tlsConfig;
    uint32_t endpointIPv4Address = 0;
    std::string certPem;
    std::string privateKeyPem;

    GatewayTimings m_timings;
    // The party of the host this engine talks to now, or the account whose request started the engine: an account
    // names the host itself, so a new name must not bring a new budget.
    std::string m_gatewayParty = LogBudget::gatewayParty({});
    std::string m_ownerParty;
    // The socket's open was reported (`connected`): later errors end the attempt instead of changing the port.
    bool m_socketOpened = false;
    Tunnel m_orderedTunnel = Tunnel::None;
    GatewayTransport::Factory m_transports;
    // The transport of the running probe; it becomes `m_socket` when the probe leads to the WebSocket.
    QPointer<GatewayTransport> m_probe;

    // The gateway's messages not yet handled, and their length.
    std::deque<QString> m_waiting;
    qint64 m_waitingCharacters = 0;
    TurnSlices m_messageSlices;
    // Runs from a message handled at once until the read that brought it is over (or the turn, at the latest):
    // later messages of that read wait for a slice.
    QTimer m_turnMark;
    // The tunnel order built and in force (empty: none), an order held back while later messages wait (a later
    // order replaces it), and the orders not built since the last count line written.
    QJsonObject m_orderInForce;
    std::optional<QJsonObject> m_heldOrder;
    qint64 m_ordersPassedOver = 0;
    // Each route update carries the whole list: of a run of them only the last is applied. The update held back
    // while later messages wait, and the updates not applied since the last report written.
    std::optional<QJsonObject> m_heldRoutes;
    qint64 m_routeUpdatesPassedOver = 0;
};
