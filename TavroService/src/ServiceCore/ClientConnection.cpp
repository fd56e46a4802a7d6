/*
 * Serves one local-socket client of the service: each JSON request is checked for a numeric type
 * and either answered here or passed on as a signal, and every reply goes out through the wrapped
 * TLocalSocket as one line. The peer's uid, read from the kernel when the connection is made,
 * picks the log party, and each handler runs inside that party's LogBudget scope, so a noisy
 * client only spends its own budget. Requests that change configuration, device VPN settings or
 * third-factor state first check that the peer runs in the administrator group, and get a typed
 * refusal otherwise. Replies left unread are bounded in memory, and over-long replies are dropped
 * with a warning.
 */
#include "ServiceCore/ClientConnection.h"

#include "3fa/ThirdFactorRequests.h"

#include "Exception.h"
#include "Ipc/MessageKeys.h"
#include "Ipc/MessageType.h"
#include "Ipc/TLocalSocket.h"
#include "LogBudget.h"
#include "Logger.h"
#include "OsSpecific.h"
#include "ServiceCore/ProcessRestart.h"
#include "StringHelper.h"
#include "Windows/RegistryHelper.h"
#include "platform/Accounts.h"
#include "platform/PeerCredentials.h"

#include <QJsonDocument>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <utility>

TAVRO_UNIT_LOGGER(logger);

namespace {

namespace Keys = MessageKeys;

// Compared with the version string checkClientVersion builds from the client's request.
constexpr const char* productVersion = TAVRO_PRODUCT_VERSION;
constexpr std::string_view companyName = "Tavro";
// The text of every refusal sent to a client outside the administrator group.
constexpr const char* notAdministrator = "Client must run as administrator group";
// How long a reply may take to leave before the connection or the process is dropped on purpose.
constexpr int flushTimeoutMs = 1000;
// Replies a client leaves unread wait in the service's memory: past this much the client is dropped. Room for
// the longest reply twice.
constexpr qint64 maxUnsentOutput = 2 * TLocalSocket::maxLineLength;
// A refusal names what it refuses, but never gives a peer's long text back whole: every reply waits in memory
// until the peer reads it. Longer than any path that can be opened.
constexpr std::size_t maxEchoedBytes = 4096;
// A request shown in a debug line is cut to this many bytes, as any outside text: the event log stores each of its
// quotes six bytes long.
constexpr std::size_t maxLoggedMessage = StringHelper::maxGatewayText;
// The service's own messages to the client are shown up to what a record may hold: the outside texts in them were
// cut where they came in, and an administrator's configuration of a few profiles is longer than a kibibyte.
constexpr std::size_t maxLoggedOwnMessage = LogBudget::maxRecordBytes;

// The client's faulty requests this unit logs.
const LogBudget::Kind connectionFaults = ClientConnection::faultKind(logger->name());

// Values under these keys are masked in the debug lines of received requests; the next list does
// the same for sent replies.
const std::vector<std::string> maskedWhenReceived = {Keys::password, Keys::token, Keys::privateKey, Keys::twoFaCode};
const std::vector<std::string> maskedWhenSent = {Keys::accessToken};

// The service's strings are in the local 8-bit encoding; textOf converts back the same way.
QString local(std::string_view text) {
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

// A missing key or a value that is not a string gives an empty string.
std::string textOf(const QJsonObject& message, const char* key) {
    return message.value(QLatin1String(key)).toString().toLocal8Bit().toStdString();
}

// The same marker as an object and as text: GetJsonConfig replies with the text, PrintJsonConfig
// and the stored form use the object.
QJsonObject defaultConfigObject() {
    return QJsonObject{{QStringLiteral("default_config"), true}};
}

const QString defaultConfigText = QStringLiteral("{\"default_config\": true}");

// The request's type: a finite number within int range, truncated toward zero.
enum class TypeCheck { NotANumber, OutOfRange, Valid };
// Examples: 3.9 gives Valid 3, -0.5 gives Valid 0, 1e10 gives OutOfRange, and the string "3" or a
// missing key gives NotANumber.
std::pair<TypeCheck, int> messageType(const QJsonObject& message) {
    const QJsonValue value = message.value(QLatin1String(Keys::type));
    if (!value.isDouble()) {
        return {TypeCheck::NotANumber, 0};
    }
    const double number = std::trunc(value.toDouble());
    if (!std::isfinite(number) || number < std::numeric_limits<int>::min() ||
        number > std::numeric_limits<int>::max()) {
        return {TypeCheck::OutOfRange, 0};
    }
    return {TypeCheck::Valid, static_cast<int>(number)};
}

QJsonObject typed(MessageType type) {
    return QJsonObject{{QLatin1String(Keys::type), static_cast<int>(type)}};
}

} // namespace

// The log party comes from the kernel's view of the peer, so it cannot be set by what the client
// sends. The unsent-output bound is set before any signal is connected, so no reply is queued
// without it.
ClientConnection::ClientConnection(QLocalSocket* socket, SharedPointerConfig config)
    : m_logParty(logPartyOf(*socket)), m_socket(std::make_unique<TLocalSocket>(socket)), m_config(std::move(config)) {
    const LogBudget::Scope scope(m_logParty);
    logger->trace("ClientConnection");
    m_socket->setMaxUnsentOutput(maxUnsentOutput);
    m_socket->setHoldOverlongLines(true);
    connect(m_socket.get(), &TLocalSocket::disconnected, this, &ClientConnection::onSocketDisconnected);
    connect(m_socket.get(), &TLocalSocket::errorOccurred, this, &ClientConnection::onSocketError);
    connect(m_socket.get(), &TLocalSocket::newMessage, this, &ClientConnection::onClientSocketMessage);
}

ClientConnection::~ClientConnection() {
    const LogBudget::Scope scope(m_logParty);
    logger->trace("~ClientConnection");
}

// When peer credentials cannot be read at all, the peer also falls to the stranger party.
std::string ClientConnection::logPartyOf(const QLocalSocket& socket) {
    // Uids that are no account of the machine (any user may map subordinate ones) and a peer the kernel no longer
    // names share one party, so that many of them renew nothing.
    const auto peer = platform::peerCredentials(static_cast<int>(socket.socketDescriptor()));
    if (!peer || !platform::accounts::isAccount(peer->uid)) {
        return LogBudget::strangerParty();
    }
    return LogBudget::accountParty(peer->uid);
}

// A budget kind allowing loggedFaultsPerClient fault lines per party; the two texts carry the
// count of faults no longer logged one by one.
LogBudget::Kind ClientConnection::faultKind(std::string loggerName) {
    return {"faulty requests", std::move(loggerName), loggedFaultsPerClient,
            "The client has sent {} faulty requests: further ones are counted, not logged one by one",
            "{} further faulty requests of the client were not logged one by one"};
}

// Draws one line from this party's fault budget; false once it is spent, and the caller then stays
// silent.
bool ClientConnection::mayLogFault() {
    return LogBudget::shared().take(m_logParty, connectionFaults);
}

// Clears the stored SID and session the same way Unauthorize does, so nothing of this client
// outlives its connection.
void ClientConnection::onSocketDisconnected() {
    const LogBudget::Scope scope(m_logParty);
    RegistryHelper::instance()->setUserSidToStore("");
    RegistryHelper::instance()->setUserSessionIdToStore(0);
    logger->debug("client disconnected");
    Q_EMIT disconnected();
}

void ClientConnection::onSocketError() {
    const LogBudget::Scope scope(m_logParty);
    // A client closing its end is how every session ends: "client disconnected" follows and says so.
    if (m_socket->error() != QLocalSocket::PeerClosedError && mayLogFault()) {
        logger->warn("socket error {}", m_socket->errorString());
    }
    Q_EMIT errorOccurred();
}

// A type that is not a number gets no reply at all. An out-of-range type and any unknown type both
// get "Wrong request". Administrator checks are made here for reset, device VPN and third-factor
// requests. SetJsonConfig makes its own check in its handler.
void ClientConnection::onClientSocketMessage(const QJsonObject& message) {
    // Everything done for the request here and in the slots its signals reach directly (the user session, the
    // service object: same thread) is drawn from the account's log budget.
    const LogBudget::Scope scope(m_logParty);
    logger->debug(
        "Received message from Client: {}",
        StringHelper::bounded(StringHelper::getObfuscatedMessage(message, maskedWhenReceived), maxLoggedMessage));
    const auto [check, type] = messageType(message);
    if (check == TypeCheck::NotANumber) {
        if (mayLogFault()) {
            logger->warn("ClientService::MessageKeys::Type_Int {} should be a number", Keys::type);
        }
        return;
    }
    if (check == TypeCheck::OutOfRange) {
        sendWrongRequestMessage();
        return;
    }
    switch (static_cast<MessageType>(type)) {
    case MessageType::SetJsonConfig:
        processSetJsonConfigAndResponse(message);
        break;
    case MessageType::ResetJsonConfig:
        if (!socketPeerRunsAsAdminGroup()) {
            sendRefusal(type);
            break;
        }
        Q_EMIT resetCustomConfig();
        break;
    case MessageType::GetJsonConfig:
        sendProcessGetJsonConfigResponse();
        break;
    case MessageType::PrintJsonConfig:
        sendPrintJsonConfigResponse();
        break;
    // The password passes on in the signal; only the debug line above masks it.
    case MessageType::Authorize: {
        const std::string host = textOf(message, Keys::ngfwHost);
        const std::string login = textOf(message, Keys::login);
        const std::string password = textOf(message, Keys::password);
        Q_EMIT authRequest(host, login, password);
        break;
    }
    case MessageType::SsoAuthorize: {
        const std::string host = textOf(message, Keys::ngfwHost);
        const std::string domain = textOf(message, Keys::dcDomain);
        Q_EMIT ssoAuthRequest(host, domain);
        break;
    }
    case MessageType::SsoToken:
        Q_EMIT ssoToken(textOf(message, Keys::token));
        break;
    // The stored SID and session are cleared before the session is told to sign out.
    case MessageType::Unauthorize:
        removeUserSsidFromStorage();
        Q_EMIT unauthentication();
        break;
    case MessageType::TwoFaCode:
        Q_EMIT confirm2FA(textOf(message, Keys::twoFaCode));
        break;
    case MessageType::UserSid:
        storeUserSid(message);
        break;
    case MessageType::ClientLocale:
        Q_EMIT localeChanged(textOf(message, Keys::locale));
        break;
    case MessageType::DeviceVpnConfigSet:
    case MessageType::DeviceVpnConfigGet:
        if (!socketPeerRunsAsAdminGroup()) {
            sendRefusal(type);
        } else if (type == static_cast<int>(MessageType::DeviceVpnConfigSet)) {
            Q_EMIT deviceVpnConfigSet(message);
        } else {
            Q_EMIT deviceVpnConfigGet(message);
        }
        break;
    case MessageType::ClientVersion:
        checkClientVersion(message);
        break;
    case MessageType::Collect:
        processCollect(message);
        break;
    case MessageType::SetLogLevel:
        processSetLogLevelAndResponse(message);
        break;
    case MessageType::ResetLogLevel:
        processResetLogLevelAndResponse();
        break;
    case MessageType::SetLogToFile:
        processSetEnableLogToFileAndResponse(message);
        break;
    case MessageType::Reset3faToAuto:
    case MessageType::Get3faCsr:
    case MessageType::Set3faCert:
        if (!socketPeerRunsAsAdminGroup()) {
            sendRefusal(type);
            break;
        }
        processThirdFactorRequest(type, message);
        break;
    default:
        sendWrongRequestMessage();
        break;
    }
}

// Config requests get their own response types. The device VPN requests fall to the default, a
// level-2 Message.
void ClientConnection::sendRefusal(int type) {
    if (mayLogFault()) {
        logger->warn("Refused request {} of a client that is not elevated", messageTypeName(type));
    }
    const QString text = QString::fromLatin1(notAdministrator);
    switch (static_cast<MessageType>(type)) {
    case MessageType::SetJsonConfig:
        sendMessage({{Keys::type, static_cast<int>(MessageType::SetJsonConfigResponse)}, {Keys::message, text}});
        break;
    case MessageType::ResetJsonConfig:
        sendMessage({{Keys::type, static_cast<int>(MessageType::ResetJsonConfigResponse)}, {Keys::message, text}});
        break;
    case MessageType::Reset3faToAuto:
    case MessageType::Get3faCsr:
    case MessageType::Set3faCert:
        // Each reply type follows its request.
        sendMessage({{Keys::type, type + 1}, {Keys::status, false}, {Keys::message, text}});
        break;
    default:
        sendMessage({{Keys::type, static_cast<int>(MessageType::Message)}, {Keys::level, 2}, {Keys::message, text}});
        break;
    }
}

// Callers pass only the three third-factor types, so the default case is Set3faCert.
void ClientConnection::processThirdFactorRequest(int type, const QJsonObject& message) {
    switch (static_cast<MessageType>(type)) {
    case MessageType::Reset3faToAuto:
        set3faToAutoMode(textOf(message, Keys::newDn));
        break;
    case MessageType::Get3faCsr:
        get3faCsr(textOf(message, Keys::newDn), textOf(message, Keys::outputPath));
        break;
    default:
        set3faCert(textOf(message, Keys::cert), textOf(message, Keys::privateKey));
        break;
    }
}

void ClientConnection::set3faToAutoMode(const std::string& newDn) {
    sendMessage(ThirdFactorRequests::resetToAutoMode(newDn));
}

// With no readable peer, a request naming a path is refused, with the path cut to maxEchoedBytes.
// One without a path goes on with empty credentials.
void ClientConnection::get3faCsr(const std::string& newDn, const std::string& outputPath) {
    // The request file is written with the rights of the process that asked for it.
    const auto peer = peerCredentials();
    if (!peer && !outputPath.empty()) {
        sendMessage({{Keys::type, static_cast<int>(MessageType::Get3faCsrResponse)},
                     {Keys::status, false},
                     {Keys::message, QStringLiteral("The file %1 is unwritable")
                                         .arg(local(StringHelper::shortened(outputPath, maxEchoedBytes)))}});
        return;
    }
    sendMessage(ThirdFactorRequests::getCsr(newDn, outputPath, peer.value_or(platform::PeerCredentials{})));
}

void ClientConnection::set3faCert(const std::string& certificate, const std::string& key) {
    sendMessage(ThirdFactorRequests::setCert(certificate, key));
}

// A configuration with any error counts as none; Get and Print replies then fall back or report an
// error.
const CustomConfig::Config* ClientConnection::usableConfig() const {
    return m_config && m_config->errors().empty() ? m_config.get() : nullptr;
}

// The object is turned back into indented text and parsed as a new Config, so the same checks as a
// stored file apply. When there are errors, they are joined with ", " into the reply and nothing
// is stored. On success "ok" is sent before setCustomConfig is emitted.
void ClientConnection::processSetJsonConfigAndResponse(const QJsonObject& message) {
    if (!socketPeerRunsAsAdminGroup()) {
        sendRefusal(static_cast<int>(MessageType::SetJsonConfig));
        return;
    }
    const QJsonObject object = message.value(QLatin1String(Keys::message)).toObject();
    const CustomConfig::Config config(QJsonDocument(object).toJson(QJsonDocument::Indented), true);
    QJsonObject reply = typed(MessageType::SetJsonConfigResponse);
    if (!config.errors().empty()) {
        std::string joined;
        for (const auto& error : config.errors()) {
            joined += (joined.empty() ? "" : ", ") + error;
        }
        reply.insert(Keys::message, QStringLiteral("{\"errors\": [%1]}").arg(local(joined)));
        sendMessage(reply);
        return;
    }
    reply.insert(Keys::message, QStringLiteral("ok"));
    sendMessage(reply);
    // The default form is stored by its marker: the empty object it serialises to would not parse back.
    Q_EMIT setCustomConfig(config.isDefaultConfig()
                               ? defaultConfigObject()
                               : config.toJson(CustomConfig::JsonConfig::JsonReplacementOption::AsStored));
}

// Unlike Print, this resolves environment references, and an unusable configuration is answered
// with the default marker rather than "error".
void ClientConnection::sendProcessGetJsonConfigResponse() {
    QJsonObject reply = typed(MessageType::GetJsonConfigResponse);
    const auto* config = usableConfig();
    if (config != nullptr && !config->isDefaultConfig()) {
        reply.insert(Keys::message,
                     config->toJson(CustomConfig::JsonConfig::JsonReplacementOption::ResolveEnvironment));
    } else {
        reply.insert(Keys::message, defaultConfigText);
    }
    sendMessage(reply);
}

void ClientConnection::sendPrintJsonConfigResponse() {
    QJsonObject reply = typed(MessageType::PrintJsonConfigResponse);
    const auto* config = usableConfig();
    if (config == nullptr) {
        reply.insert(Keys::message, QStringLiteral("error"));
    } else if (config->isDefaultConfig()) {
        reply.insert(Keys::message, defaultConfigObject());
    } else {
        reply.insert(Keys::message, config->toJson(CustomConfig::JsonConfig::JsonReplacementOption::AsStored));
    }
    sendMessage(reply);
}

void ClientConnection::removeUserSsidFromStorage() {
    RegistryHelper::instance()->setUserSidToStore("");
    RegistryHelper::instance()->setUserSessionIdToStore(0);
}

// The stored SID and session are always the kernel's; a different claim only costs a fault line.
// If identification fails, storage is cleared instead. A missing session id reads as 0.
void ClientConnection::storeUserSid(const QJsonObject& message) {
    // Who the client is comes from the kernel; what it claims is only compared.
    os_specific::PeerIdentity identity;
    try {
        identity = os_specific::getSocketPeerIdentity(static_cast<int>(m_socket->socketDescriptor()));
    } catch (const tavro::Exception& e) {
        logger->warn("Unable to identify the client: {}", e.what());
        removeUserSsidFromStorage();
        return;
    }
    const std::string claimedSid = textOf(message, Keys::userSid);
    const long long claimedSession = message.value(QLatin1String(Keys::userSessionId)).toInteger();
    if ((claimedSid != identity.sid || claimedSession != static_cast<long long>(identity.sessionId)) && mayLogFault()) {
        logger->warn("Client claims SID {} session {}, but it runs as {} in session {}; using the latter",
                     StringHelper::bounded(claimedSid), claimedSession, identity.sid, identity.sessionId);
    }
    RegistryHelper::instance()->setUserSidToStore(identity.sid);
    RegistryHelper::instance()->setUserSessionIdToStore(static_cast<long long>(identity.sessionId));
}

void ClientConnection::processCollect(const QJsonObject& message) {
    // Whether the client may write to the folder is the collection's first step, on its own thread: nothing here
    // waits on a folder the client chose, and a request while one is in progress is refused at once.
    Q_EMIT collectDiagnostics(textOf(message, Keys::outputPath));
}

// An unknown level name gets no reply, only a budgeted error line. On success the reply echoes the
// name the client sent.
void ClientConnection::processSetLogLevelAndResponse(const QJsonObject& message) {
    const std::string name = textOf(message, Keys::logLevel);
    const auto level = tavro_logger::logLevelFromString(name);
    if (!level) {
        if (mayLogFault()) {
            logger->error("Cannot parse LogLevel from string {}", StringHelper::bounded(name));
        }
        return;
    }
    tavro_logger::setLogLevel(*level);
    Q_EMIT logLevelConfigSet(*level);
    QJsonObject reply = typed(MessageType::SetLogLevel);
    reply.insert(Keys::message, local(name));
    sendMessage(reply);
}

// The signal reports info as the level after the reset.
void ClientConnection::processResetLogLevelAndResponse() {
    tavro_logger::resetLogLevel();
    Q_EMIT logLevelConfigSet(LogLevel::info);
    QJsonObject reply = typed(MessageType::ResetLogLevel);
    reply.insert(Keys::message, QStringLiteral("Log level successfully reseted"));
    sendMessage(reply);
}

// A missing or non-boolean value counts as false and disables file logging.
void ClientConnection::processSetEnableLogToFileAndResponse(const QJsonObject& message) {
    const bool enable = message.value(QLatin1String(Keys::value)).toBool(false);
    if (enable) {
        tavro_logger::enableLogToFile();
    } else {
        tavro_logger::disableLogToFile();
    }
    const char* word = enable ? "enabled" : "disabled";
    logger->debug("Set log to file from Client: {}", word);
    Q_EMIT enableLogToFileStateChanged(enable);
    QJsonObject reply = typed(MessageType::SetLogToFile);
    reply.insert(Keys::message, QString::fromStdString(fmt::format("Log to file: {}", word)));
    sendMessage(reply);
}

void ClientConnection::checkClientVersion(const QJsonObject& message) {
    logger->debug(
        "Client version is: {}",
        StringHelper::bounded(StringHelper::getObfuscatedMessage(message, maskedWhenReceived), maxLoggedMessage));
    const std::string version = fmt::format("{}.{}.{}.0", message.value(QLatin1String(Keys::versionMajor)).toInt(),
                                            message.value(QLatin1String(Keys::versionMinor)).toInt(),
                                            message.value(QLatin1String(Keys::versionPatch)).toInt());
    if (textOf(message, Keys::companyName) != companyName || version != productVersion) {
        sendRestartClientMessage(QJsonArray());
    }
}

// Statistics replies are never logged. Everything else is logged with accessToken masked and cut
// to a record's size.
void ClientConnection::sendMessage(const QJsonObject& message) {
    if (message.value(QLatin1String(Keys::type)).toInt() != static_cast<int>(MessageType::WgStatistic)) {
        // A masked token keeps its length: the line shows only the message's start.
        logger->debug(
            "Sending message to Client: {}",
            StringHelper::bounded(StringHelper::getObfuscatedMessage(message, maskedWhenSent), maxLoggedOwnMessage));
    }
    writeDirect(message);
}

// A false return means the line was too long, and the reply is dropped. It also skips the debug
// line, which the device VPN replies below rely on.
void ClientConnection::writeDirect(const QJsonObject& message) {
    if (!m_socket->sendMessage(message)) {
        logger->warn("A message of type {} is longer than the {} bytes a line to the client may have: it is not "
                     "sent",
                     message.value(QLatin1String(Keys::type)).toInt(), TLocalSocket::maxLineLength);
    }
}

// The scope is set here because the call arrives from the collection thread outside
// onClientSocketMessage's scope.
void ClientConnection::sendDiagnosticsResponse(const std::string& status, const std::string& message,
                                               eDiagnostics::DiagnosticsResultCode code,
                                               const std::string& outputPath) {
    // The collection this client asked for reports from another thread, through a queued signal.
    const LogBudget::Scope scope(m_logParty);
    QJsonObject reply = typed(MessageType::CollectResponse);
    reply.insert(Keys::status, local(status));
    reply.insert(Keys::code, static_cast<int>(code));
    reply.insert(Keys::message, local(message));
    reply.insert(Keys::outputPath, local(outputPath));
    sendMessage(reply);
}

void ClientConnection::sendDiagnosticsProgress(eDiagnostics::DiagnosticsStep step, int currentTask, int totalTasks,
                                               const std::string& message) {
    const LogBudget::Scope scope(m_logParty);
    QJsonObject reply = typed(MessageType::CollectProgress);
    reply.insert(Keys::step, static_cast<int>(step));
    reply.insert(Keys::currentTask, currentTask);
    reply.insert(Keys::totalTasks, totalTasks);
    reply.insert(Keys::message, local(message));
    sendMessage(reply);
}

// The mark is outputQueued() right after the last show message. While queued minus waiting stays
// below it, that message has not fully left, so a second one is skipped. Example: with the mark at
// 500, 800 queued and 400 waiting, 400 < 500 and nothing is sent.
void ClientConnection::sendShowClientMessage() {
    if (m_showClientSentUpTo > 0 && m_socket->outputQueued() - m_socket->outputWaiting() < m_showClientSentUpTo) {
        return; // the one still waiting says the same
    }
    QJsonObject reply = typed(MessageType::Control);
    reply.insert(Keys::subject, QLatin1String(Keys::Subject::isVisible));
    sendMessage(reply);
    m_showClientSentUpTo = m_socket->outputQueued();
}

// If either side's credentials cannot be read, the first window is not raised. The refused socket
// is wrapped only for this call: it is told the application runs, given up to a second to flush,
// then disconnected.
void ClientConnection::sendDenySecondSession(QLocalSocket* refused) {
    // A second client of the same account raises the first one's window; another account's connections must not
    // reach into this user's desktop.
    const auto refusedPeer = platform::peerCredentials(static_cast<int>(refused->socketDescriptor()));
    const auto ownPeer = peerCredentials();
    if (refusedPeer && ownPeer && refusedPeer->uid == ownPeer->uid) {
        sendShowClientMessage();
    }
    TLocalSocket second(refused);
    QJsonObject reply = typed(MessageType::Control);
    reply.insert(Keys::subject, QLatin1String(Keys::Subject::isRunning));
    reply.insert(Keys::value, tr("Application is already running"));
    second.sendMessage(reply);
    second.waitForBytesWritten(flushTimeoutMs);
    second.disconnectFromServer();
}

// Any failure to check counts as not elevated, so the request is refused.
bool ClientConnection::socketPeerRunsAsAdminGroup() const {
    try {
        return os_specific::socketPeerRunsAsAdminGroup(static_cast<int>(m_socket->socketDescriptor()));
    } catch (const tavro::Exception& e) {
        logger->warn("Unable to check the client's elevation: {}", e.what());
        return false;
    }
}

std::optional<platform::PeerCredentials> ClientConnection::peerCredentials() const {
    return platform::peerCredentials(static_cast<int>(m_socket->socketDescriptor()));
}

// Blocks for up to flushTimeoutMs so a reply can leave before the process restarts.
void ClientConnection::flush() {
    m_socket->waitForBytesWritten(flushTimeoutMs);
}

// The address is logged even when empty, but an empty address sends nothing.
void ClientConnection::sendNgfwAddress(std::string_view address) {
    logger->debug("NGFW address from settings: {}", StringHelper::bounded(address));
    if (address.empty()) {
        return;
    }
    QJsonObject reply = typed(MessageType::Control);
    reply.insert(Keys::subject, QLatin1String(Keys::Subject::ngfwAddress));
    reply.insert(Keys::value, local(address));
    sendMessage(reply);
}

// The text is converted from the local 8-bit encoding; the state goes as its integer value.
void ClientConnection::sendClientState(eState::Auth state, const std::string& text) {
    QJsonObject reply = typed(MessageType::AuthState);
    reply.insert(Keys::state, static_cast<int>(state));
    reply.insert(Keys::message, local(text));
    sendMessage(reply);
}

// The access token is masked in the debug line (maskedWhenSent) but sent in full.
void ClientConnection::sendRequestToken(const std::string& domain, const std::string& accessToken) {
    QJsonObject reply = typed(MessageType::SsoGenToken);
    reply.insert(Keys::ngfwDomain, local(domain));
    reply.insert(Keys::accessToken, local(accessToken));
    sendMessage(reply);
}

void ClientConnection::sendCurrentAuthServer(std::string_view host) {
    QJsonObject reply = typed(MessageType::AuthServer);
    reply.insert(Keys::message, local(host));
    sendMessage(reply);
}

void ClientConnection::sendWgStatistics(const QJsonObject& statistics) {
    sendMessage(statistics);
}

// "initial" marks the first prompt; sendFailed2FAWaiting sends the same subject with "failed".
void ClientConnection::sendRequested2FACode(const std::string& prompt) {
    QJsonObject reply = typed(MessageType::Control);
    reply.insert(Keys::subject, QLatin1String(Keys::Subject::twoFaRequired));
    reply.insert(Keys::value, QStringLiteral("initial"));
    reply.insert(Keys::payload, QJsonObject{{QLatin1String(Keys::message), local(prompt)}});
    sendMessage(reply);
}

void ClientConnection::sendFailed2FAWaiting() {
    QJsonObject reply = typed(MessageType::Control);
    reply.insert(Keys::subject, QLatin1String(Keys::Subject::twoFaRequired));
    reply.insert(Keys::value, QStringLiteral("failed"));
    sendMessage(reply);
}

void ClientConnection::sendWelcomeUrlReceived(const std::string& address) {
    QJsonObject reply = typed(MessageType::Control);
    reply.insert(Keys::subject, QLatin1String(Keys::Subject::welcomeUrl));
    reply.insert(Keys::value, local(address));
    sendMessage(reply);
}

void ClientConnection::sendDeviceVpnEnabled(bool enabled) {
    logger->debug("Send to client DeviceVPN enabled info: {}", enabled);
    QJsonObject reply = typed(MessageType::DeviceVpnEnabled);
    reply.insert(Keys::deviceVpnEnabled, enabled);
    sendMessage(reply);
}

// The translated text keeps a "{}" placeholder that is replaced with the detail. An unknown state
// logs an error and sends nothing. writeDirect skips the debug line.
void ClientConnection::sendDeviceVpnState(eState::DeviceVpn state, const std::string& detail) {
    QString text;
    switch (state) {
    case eState::DeviceVpn::Unauthorized:
        text = tr("Tavro Device VPN disconnected. {}");
        break;
    case eState::DeviceVpn::Error:
        text = tr("Error connecting Tavro Device VPN. {}");
        break;
    case eState::DeviceVpn::Authorized:
        text = tr("Tavro Device VPN connected. {}");
        break;
    case eState::DeviceVpn::Processing:
        text = tr("Tavro Device VPN connecting. {}");
        break;
    default:
        // Thrown from here it would unwind through the device session's signal.
        logger->error("Invalid state index");
        return;
    }
    text.replace(QStringLiteral("{}"), local(detail));
    QJsonObject reply = typed(MessageType::DeviceVpneState);
    reply.insert(Keys::state, static_cast<int>(state));
    reply.insert(Keys::message, text);
    writeDirect(reply);
}

void ClientConnection::sendDeviceVpnCurrentAuthServer(std::string_view host) {
    QJsonObject reply = typed(MessageType::AuthServer);
    reply.insert(Keys::message, local(host));
    writeDirect(reply);
}

void ClientConnection::sendWrongRequestMessage() {
    QJsonObject reply = typed(MessageType::Message);
    reply.insert(Keys::level, 2);
    reply.insert(Keys::message, tr("Wrong request"));
    sendMessage(reply);
}

void ClientConnection::sendUpdateClientState(eState::Auth state, const std::string& text) {
    QJsonObject reply = typed(MessageType::UpdateAuthState);
    reply.insert(Keys::state, static_cast<int>(state));
    reply.insert(Keys::message, local(text));
    sendMessage(reply);
}

void ClientConnection::sendRestartClientMessage(const QJsonArray& command) {
    QJsonObject reply = typed(MessageType::RestartClient);
    reply.insert(Keys::clientCommand, command);
    sendMessage(reply);
}

// Private keys are masked only in the debug line; the reply carries the configuration whole.
void ClientConnection::sendDeviceVpnConfig(const QJsonObject& config) {
    logger->debug("DeviceVPN configuration has been sent to the client: {}",
                  StringHelper::bounded(StringHelper::maskPrivateKeys(
                                            QJsonDocument(config).toJson(QJsonDocument::Indented).toStdString()),
                                        maxLoggedOwnMessage));
    QJsonObject reply = typed(MessageType::DeviceVpnConfig);
    reply.insert(Keys::deviceVpnConfig, config);
    writeDirect(reply);
}

// Later Get and Print replies read the new configuration.
void ClientConnection::onCustomConfigChanged(SharedPointerConfig config) {
    m_config = std::move(config);
}

// The reply is flushed before the restart so the client receives it; a failed reset sends "error"
// and does not restart.
void ClientConnection::onCustomConfigReset(bool success) {
    QJsonObject reply = typed(MessageType::ResetJsonConfigResponse);
    reply.insert(Keys::message, success ? QStringLiteral("ok") : QStringLiteral("error"));
    sendMessage(reply);
    if (success) {
        logger->debug("Custom config reseted. Restarting Service.");
        flush();
        ProcessRestart::restartNow();
    }
}
