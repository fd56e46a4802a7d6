#include "ServiceCore/TavroService.h"

#include "3fa/ThirdFactor.h"
#include "AgentTranslator.h"
#include "CertProfileInfo.h"
#include "Exception.h"
#include "Ipc/LocalSocketName.h"
#include "Ipc/TLocalSocket.h"
#include "LogBudget.h"
#include "Logger.h"
#include "ServiceCore/ClientConnection.h"
#include "ServiceCore/ProcessRestart.h"
#include "Sessions/DeviceSession.h"
#include "Sessions/TerminalSession.h"
#include "Sessions/UserSession.h"
#include "StringHelper.h"
#include "Wireguard/Routes.h"
#include "Wireguard/Windows/Tunnel_Windows.h"
#include "Wireguard/Windows/winapi.h"
#include "platform/Accounts.h"
#include "platform/EventLog.h"
#include "platform/LocalSocketPath.h"
#include "platform/PeerChild.h"
#include "platform/PeerCredentials.h"
#include "platform/Registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLocale>
#include <QSaveFile>
#include <QSslSocket>
#include <QVariant>
#include <chrono>
#include <vector>

TAVRO_UNIT_LOGGER(logger);

namespace {

constexpr const char* productVersion = TAVRO_PRODUCT_VERSION;
constexpr std::string_view customConfigKey = "customConfig";
constexpr std::string_view logLevelKey = "ServiceLogLevel";
constexpr std::string_view logToFileKey = "ServiceEnableLogToFile";
constexpr const char* winDivertFile = "WinDivert64.sys";
// The log budget's count lines are written once a party's window ends, even when the party has gone quiet.
constexpr std::chrono::milliseconds logBudgetSweepPeriod{60000};

std::string text(const QString& value) {
    return value.toLocal8Bit().toStdString();
}

// How long the stop waits for a running collection: two of its children's deadlines.
std::chrono::milliseconds collectionStopLimit() {
    return 2 * platform::PeerChild::timeout();
}

// A collection the stop could not wait for keeps its handler, which it reports through, until the process ends.
void leaveRunning(std::unique_ptr<DiagnosticsHandler> handler) {
    static auto* const left = new std::vector<std::unique_ptr<DiagnosticsHandler>>; // NOLINT: never destroyed
    left->push_back(std::move(handler));
}

// Logged texts carry no private key, whichever member holds one, and no more of a client's request than any
// outside text.
std::string compact(const QJsonObject& object) {
    return StringHelper::bounded(StringHelper::getObfuscatedMessage(object, {}));
}

} // namespace

TavroService::TavroService(QObject* parent)
    : QObject(parent), m_deviceSession(std::make_unique<DeviceSession>()),
      m_settings(std::make_shared<CustomConfig::ConfigStorage>(productVersion)) {
    logger->trace("TavroService");
    // Queued signals from the diagnostics pool thread carry these.
    qRegisterMetaType<std::string>("std::string");
    qRegisterMetaType<eDiagnostics::DiagnosticsStep>();
    qRegisterMetaType<eDiagnostics::DiagnosticsResultCode>();

    if (!QSslSocket::supportsSsl()) {
        throw tavro::Exception("SSL is not supported by Qt");
    }
    logger->debug("Runtime SSL Version Number : {}", QSslSocket::sslLibraryVersionNumber());
    logger->debug("Runtime SSL Version String: {}", text(QSslSocket::sslLibraryVersionString()));
    logger->debug("Qt compiled with: Version Number: {}", QSslSocket::sslLibraryBuildVersionNumber());
    logger->debug("Qt compiled with: Version String: {}", text(QSslSocket::sslLibraryBuildVersionString()));
    init3faAndMigrateCustomConfigs();
    logger->info("Service version: {}", productVersion);
    if (!QSslSocket::sslLibraryVersionString().contains(QStringLiteral("OpenSSL"))) {
        throw tavro::Exception("Unsupported SSL backend: {}", text(QSslSocket::sslLibraryVersionString()));
    }
    if (!QSslSocket::isFeatureSupported(QSsl::SupportedFeature::ClientSideAlpn)) {
        throw tavro::Exception("ALPN is not supported");
    }
    connect(m_deviceSession.get(), &DeviceSession::startDeviceSession, this, &TavroService::startDeviceSession);
}

TavroService::~TavroService() {
    logger->trace("~TavroService");
    // A collection still running reports into this object: it is asked to end and awaited, but the stop never
    // waits on it past a bound. Each of its looks into the requester's folder ends at a child's deadline; one
    // that has not ended by then is left to run out alone, cut off from this object.
    if (m_diagnosticsHandler) {
        m_diagnosticsHandler->requestStop();
        if (!m_diagnosticsHandler->waitForFinished(collectionStopLimit())) {
            logger->warn("The diagnostics collection did not end in time; the service stops without it");
            m_diagnosticsHandler->disconnect(this);
            leaveRunning(std::move(m_diagnosticsHandler));
        }
    }
    m_diagnosticsHandler.reset();
    m_settings.reset();
    m_config.reset();
    m_clientTranslator.reset();
    m_terminalSession.reset();
    m_deviceSession.reset();
    delete m_userSession;
    m_userSession = nullptr;
    m_clientConnection.reset();
    // What the budget still holds back is told before the service's last lines, not lost with the process.
    LogBudget::shared().flush();
}

void TavroService::init3faAndMigrateCustomConfigs() {
    loadCustomConfig();
    std::string legacyPath;
    if (m_config && m_config->legacyCertPath()) {
        legacyPath = *m_config->legacyCertPath();
    }
    const int result = third_factor::readOrCreate(legacyPath);
    // A configuration with errors is kept as stored: writing it back would store whatever of it parsed.
    if (result == 1 && m_config && m_config->errors().empty()) {
        storeCustomConfig(m_config->isDefaultConfig()
                              ? QJsonObject{{QStringLiteral("default_config"), true}}
                              : m_config->toJson(CustomConfig::JsonConfig::JsonReplacementOption::AsStored));
    }
}

void TavroService::storeCustomConfig(const QJsonObject& config) {
    m_settings->store(customConfigKey, QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Indented)));
}

void TavroService::loadCustomConfig() {
    logger->trace("loadCustomConfig");
    const QVariant stored = m_settings->load(customConfigKey);
    if (!stored.isValid() || stored.isNull()) {
        m_config.reset();
    } else {
        m_config = std::make_shared<CustomConfig::Config>(stored.toString().toUtf8(), true);
    }
    Q_EMIT customConfigChanged(m_config);
}

bool TavroService::isTerminalMode() const {
    return m_config && m_config->isTerminalConfig();
}

void TavroService::start() {
    logger->trace("start");
    const QString program = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
    configureWindowsFirewall(program.toStdWString().c_str());
    Tunnel::removeStaleInterfaceKeys();

    const std::string name = TLocalSocket::getPlatformSpecificServerName();
    const auto path = LocalSocketName::socketPath(name);
    // Nobody else may write to the socket's folder, and a socket a running service answers on is never taken.
    if (path.empty() || !platform::prepareListeningFolder(path) || !platform::clearStaleSocket(path)) {
        throw tavro::Exception("Failed to listen on server socket: {}", WindowsErrorCode());
    }
    connect(&m_localServer, &platform::LocalListener::newConnection, this, &TavroService::onClientSocketConnected,
            Qt::UniqueConnection);
    // A failed accept (descriptors or memory run out for a moment) pauses accepting; the socket stays. Once an
    // episode: the listener reports only its first failure.
    connect(&m_localServer, &platform::LocalListener::acceptFailed, this, [](int error) {
        logger->warn("A client could not be accepted: {}; accepting pauses for a moment and goes on",
                     UnixErrorCode(error));
    });
    if (!m_localServer.listen(path)) {
        throw tavro::Exception("Failed to listen on server socket: {}", WindowsErrorCode());
    }
    connect(&m_logBudgetSweep, &QTimer::timeout, this, [] { LogBudget::shared().sweep(); });
    m_logBudgetSweep.start(logBudgetSweepPeriod);
    // Only once listening: a second run of the program gets no further, so it never takes a live service's routes.
    tavro_routes::removeLeftoverGatewayRoutes();
    startDeviceSession();
    if (isTerminalMode()) {
        decodeWinDivertSysFile();
        m_terminalSession = std::make_unique<Terminal::TerminalSession>();
        connect(m_terminalSession.get(), &Terminal::TerminalSession::stateChanged, this,
                &TavroService::onTerminalStateChanged);
        connect(m_terminalSession.get(), &Terminal::TerminalSession::updateFailed, this,
                &TavroService::restartTerminalSession);
        connect(m_terminalSession.get(), &Terminal::TerminalSession::restartTerminalSession, this,
                &TavroService::restartTerminalSession);
        restartTerminalSession();
    }
}

void TavroService::decodeWinDivertSysFile() {
    logger->trace("decodeWinDivertSysFile");
    const QString path = QDir(QCoreApplication::applicationDirPath()).filePath(QLatin1String(winDivertFile));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw tavro::Exception("Can't open file to read: {}", text(file.errorString()));
    }
    QByteArray content = file.readAll();
    file.close();
    if (content.size() < 2) {
        throw tavro::Exception("Windivert driver header can't be read. {}", WindowsErrorCode());
    }
    if (content[0] == 'M' && content[1] == 'Z') {
        logger->debug("Windivert driver header is correct");
        return;
    }
    content[0] = 'M';
    content[1] = 'Z';
    QSaveFile save(path);
    if (!save.open(QIODevice::WriteOnly)) {
        throw tavro::Exception("Can't open file to write: {}", text(save.errorString()));
    }
    if (save.write(content) != content.size()) {
        save.cancelWriting();
        throw tavro::Exception("Failed to write new data: {}", text(save.errorString()));
    }
    if (!save.commit()) {
        throw tavro::Exception("Failed to commit new data: {}", text(save.errorString()));
    }
    logger->debug("Windivert driver header has been changed");
}

void TavroService::onClientSocketConnected() {
    QLocalSocket* socket = m_localServer.nextPendingConnection();
    if (socket == nullptr) {
        logger->trace("onClientSocketConnected");
        logger->debug("acceptConnection is called without a new connection");
        return;
    }
    // What a connection costs the log (its set-up, or its refusal) is drawn from its account's budget.
    const LogBudget::Scope scope(ClientConnection::logPartyOf(*socket));
    logger->trace("onClientSocketConnected");
    provideAccountNames(socket);
    if (m_userSession == nullptr) {
        prepareClientSideSession(socket);
        return;
    }
    m_clientConnection->sendDenySecondSession(socket);
}

// Root makes the account's hive folder and its event-log files, in folders that are root's alone, so no account can
// take another's names; it never looks at what is there, so nothing the account mounted holds the service. It does so
// at every connection: an administrator may remove them while the service runs (resetting the account), and a name
// that is there already costs a refused creation. Only an account of this machine is given them: entries are never
// removed, and a uid without an account (a subordinate uid any user may map) would grow them, and every collection's
// work, without end. The account lookup is the costly part: it is kept, once per account of the machine.
void TavroService::provideAccountNames(QLocalSocket* socket) {
    const auto peer = platform::peerCredentials(static_cast<int>(socket->socketDescriptor()));
    if (!peer || peer->uid == 0) {
        return;
    }
    auto known = m_accountSids.find(peer->uid);
    if (known == m_accountSids.end()) {
        if (!platform::accounts::isAccount(peer->uid)) {
            return;
        }
        known = m_accountSids.emplace(peer->uid, platform::accounts::accountForUid(peer->uid).sid).first;
    }
    if (!platform::provideUserHive(peer->uid, known->second)) {
        logger->warn("The registry hive folder of uid {} cannot be provided: {}", peer->uid, WindowsErrorCode());
    }
    if (!platform::eventlog::provideWriterFiles("Application", peer->uid)) {
        logger->warn("The event-log files of uid {} cannot be provided: {}", peer->uid, WindowsErrorCode());
    }
}

void TavroService::prepareClientSideSession(QLocalSocket* socket) {
    logger->trace("prepareClientSideSession");
    m_clientConnection = std::make_unique<ClientConnection>(socket, m_config);
    ClientConnection* client = m_clientConnection.get();
    connect(client, &ClientConnection::disconnected, this, &TavroService::clearClientConnection);
    connect(client, &ClientConnection::errorOccurred, this, &TavroService::clearClientConnection);
    connect(client, &ClientConnection::localeChanged, this, &TavroService::onLocaleChanged);
    connect(client, &ClientConnection::deviceVpnConfigSet, this, &TavroService::onDeviceVpnConfigSet);
    connect(client, &ClientConnection::deviceVpnConfigGet, this, &TavroService::onDeviceVpnConfigGet);
    connect(client, &ClientConnection::logLevelConfigSet, this, &TavroService::setLogLevel);
    connect(client, &ClientConnection::setCustomConfig, this, &TavroService::onSetCustomConfig);
    connect(client, &ClientConnection::resetCustomConfig, this, &TavroService::onResetCustomConfig);
    connect(client, &ClientConnection::collectDiagnostics, this, &TavroService::onCollectDiagnostics);
    connect(client, &ClientConnection::enableLogToFileStateChanged, this, &TavroService::setEnableLogToFile);
    connect(this, &TavroService::customConfigChanged, client, &ClientConnection::onCustomConfigChanged);
    connect(this, &TavroService::resetCustomConfig, client, &ClientConnection::onCustomConfigReset);

    m_userSession = new UserSession(*client);
    DeviceSession* device = m_deviceSession.get();
    connect(m_userSession, &UserSession::sessionStarting, device, [device] { device->stopAuthorization(true); });
    connect(m_userSession, &UserSession::sessionClosed, device, &DeviceSession::delayedStartDeviceSession);
    connect(device, &DeviceSession::stateChanged, client, &ClientConnection::sendDeviceVpnState);
    connect(device, &DeviceSession::authChangedServer, client, &ClientConnection::sendDeviceVpnCurrentAuthServer);

    client->sendDeviceVpnEnabled(device->isDeviceVpnEnabled());
    device->updateState();
}

void TavroService::clearClientConnection() {
    logger->trace("clearClientConnection");
    // A collection it asked for goes on, but reports to nobody: its folder and archive are no business of the next.
    m_diagnosticsRequester = nullptr;
    if (m_userSession == nullptr) {
        return;
    }
    // The session may be the sender further up this very call (a failed send inside its own signal): it is cut
    // off from everything now and freed once control is back in the event loop.
    m_userSession->disconnect();
    if (m_clientConnection) {
        m_clientConnection->disconnect(m_userSession);
        // The gone client's subscriptions end with it: nothing is written to its dead connection any more.
        m_deviceSession->disconnect(m_clientConnection.get());
        disconnect(m_clientConnection.get());
    }
    // A client that left mid-attempt stopped the device VPN when its attempt started; nothing else would start
    // it again.
    const auto state = m_userSession->getState();
    if (m_userSession->holdsEngine() || (state != eState::Auth::Disconnected && state != eState::Auth::Error)) {
        m_deviceSession->delayedStartDeviceSession();
    }
    m_userSession->deleteLater();
    m_userSession = nullptr;
}

void TavroService::startDeviceSession() {
    logger->trace("startDeviceSession");
    if (isTerminalMode()) {
        logger->warn("Service in terminal mode. Unable to start device session.");
        return;
    }
    if (m_userSession != nullptr) {
        const auto state = static_cast<int>(m_userSession->getState());
        if (state >= static_cast<int>(eState::Auth::Connecting) &&
            state <= static_cast<int>(eState::Auth::Waiting2FAAndZTNA)) {
            return;
        }
    }
    m_deviceSession->startAuthorization(true);
}

void TavroService::onDeviceVpnConfigChanged() {
    logger->trace("onDeviceVpnConfigChanged");
    m_deviceSession->stopAuthorization(true);
    startDeviceSession();
}

void TavroService::restartTerminalSession() {
    logger->trace("restartTerminalSession");
    if (!m_terminalSession || !m_config || !m_config->terminalConfig()) {
        return;
    }
    m_terminalSession->startTerminalAuthorization(*m_config->terminalConfig());
}

void TavroService::onTerminalStateChanged(eState::Auth state, const std::string& message) {
    logger->debug("Terminal server state: {} message: {}", eState::toString(state), message);
}

void TavroService::checkClientRunsAsAdminGroup() {
    if (!m_clientConnection || !m_clientConnection->socketPeerRunsAsAdminGroup()) {
        throw tavro::Exception("Client must run as administrator group");
    }
}

void TavroService::onSetCustomConfig(QJsonObject config) {
    logger->trace("onSetCustomConfig");
    checkClientRunsAsAdminGroup();
    storeCustomConfig(config);
    const bool wasTerminalConfig = isTerminalMode();
    loadCustomConfig();
    processTerminalSessionConfigChanges(wasTerminalConfig);
}

void TavroService::processTerminalSessionConfigChanges(bool wasTerminalConfig) {
    logger->trace("processTerminalSessionConfigChanges");
    if (!m_config) {
        return;
    }
    if (wasTerminalConfig || m_config->isTerminalConfig()) {
        logger->debug("Terminal session config changed. Restarting Service.");
        if (m_clientConnection) {
            m_clientConnection->flush();
        }
        ProcessRestart::restartNow();
    }
}

void TavroService::onResetCustomConfig() {
    logger->trace("onResetCustomConfig");
    checkClientRunsAsAdminGroup();
    const QVariant stored = m_settings ? m_settings->load(customConfigKey) : QVariant();
    if (!stored.isValid() || stored.isNull()) {
        Q_EMIT resetCustomConfig(false);
        return;
    }
    m_settings->remove(customConfigKey);
    Q_EMIT resetCustomConfig(true);
}

void TavroService::onDeviceVpnConfigGet(QJsonObject message) {
    logger->debug("Received a request from the client to get the DeviceVPN configuration: {}", compact(message));
    checkClientRunsAsAdminGroup();
    CertProfileInfo info;
    info.load();
    m_clientConnection->sendDeviceVpnConfig(info.toJson());
}

void TavroService::onDeviceVpnConfigSet(QJsonObject message) {
    logger->debug("Received DeviceVPN configuration from the client: {}", compact(message));
    checkClientRunsAsAdminGroup();
    CertProfileInfo info;
    info.load();
    info.fromJson(message.value(QStringLiteral("device_vpn_config_object")).toObject());
    info.save();
    m_clientConnection->sendDeviceVpnConfig(info.toJson());
    onDeviceVpnConfigChanged();
}

void TavroService::onLocaleChanged(std::string locale) {
    logger->trace("onLocaleChanged");
    QCoreApplication* app = QCoreApplication::instance();
    if (m_clientTranslator) {
        QCoreApplication::removeTranslator(m_clientTranslator.get());
        m_clientTranslator.reset();
    }
    // The texts' source language is English: en_* needs no catalogue.
    if (!(locale.size() > 2 && locale.rfind("en_", 0) == 0)) {
        std::unique_ptr<QTranslator> translator(AgentTranslator::getTranslator(locale));
        if (translator && app != nullptr && AgentTranslator::installTranslator(*app, translator.get())) {
            m_clientTranslator = std::move(translator);
        } else if (m_clientConnection == nullptr || m_clientConnection->mayLogFault()) {
            logger->warn("Unable to get translation. Current client locale: {}", StringHelper::bounded(locale));
        }
    }
    if (m_userSession != nullptr && m_userSession->getState() == eState::Auth::Disconnected && m_clientConnection) {
        m_clientConnection->sendUpdateClientState(eState::Auth::Disconnected,
                                                  text(QCoreApplication::translate("TavroService", "Disconnected")));
    }
}

void TavroService::setLogLevel(LogLevel level) {
    const std::string_view name = tavro_logger::logLevelToString(level);
    m_settings->store(logLevelKey, QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
    tavro_logger::setLogLevel(level);
}

LogLevel TavroService::getLogLevel() {
    const std::string name = text(m_settings->load(logLevelKey).toString());
    return tavro_logger::logLevelFromString(name).value_or(LogLevel::info);
}

void TavroService::setEnableLogToFile(bool enabled) {
    m_settings->store(logToFileKey, enabled);
}

bool TavroService::getEnableLogToFile() {
    const QVariant value = m_settings->load(logToFileKey);
    return value.isValid() && value.toBool();
}

void TavroService::onCollectDiagnostics(std::string outputDirectory) {
    if (m_diagnosticsHandler) {
        if (m_clientConnection) {
            m_clientConnection->sendDiagnosticsResponse("Info", "Diagnostics collection failed: already running",
                                                        eDiagnostics::Info, std::string());
        }
        return;
    }
    m_diagnosticsHandler = std::make_unique<DiagnosticsHandler>();
    m_diagnosticsRequester = m_clientConnection.get();
    connect(m_diagnosticsHandler.get(), &DiagnosticsHandler::collected, this, &TavroService::onDiagnosticsCollected);
    connect(m_diagnosticsHandler.get(), &DiagnosticsHandler::progress, this, &TavroService::onDiagnosticsProgress);
    if (m_clientConnection) {
        if (const auto peer = m_clientConnection->peerCredentials()) {
            m_diagnosticsHandler->setRequester(*peer);
        }
    }
    m_diagnosticsHandler->collect(outputDirectory);
}

void TavroService::onDiagnosticsCollected(std::string status, std::string message,
                                          eDiagnostics::DiagnosticsResultCode code, std::string outputPath) {
    if (m_diagnosticsRequester) {
        m_diagnosticsRequester->sendDiagnosticsResponse(status, message, code, outputPath);
    }
    m_diagnosticsRequester = nullptr;
    if (m_diagnosticsHandler) {
        m_diagnosticsHandler->waitForFinished();
        m_diagnosticsHandler.reset();
    }
}

void TavroService::onDiagnosticsProgress(eDiagnostics::DiagnosticsStep step, int currentTask, int totalTasks,
                                         std::string message) {
    if (m_diagnosticsRequester) {
        m_diagnosticsRequester->sendDiagnosticsProgress(step, currentTask, totalTasks, message);
    }
}
