/*
 * Downloads an update in two stages over TLS. start checks the URL and opens a QSaveFile in the
 * cache folder, startDownload writes a raw GET, and the socket slots feed every read to
 * UpdateResponse, which frames the head and bounds the body. When the package connection ends
 * complete, the file is committed and the same URL plus ".p7s" is fetched into memory. When that
 * connection ends, the signature is checked against the trust anchor named in the system settings,
 * and only then is the installer launched. m_phase gates the read and disconnect slots, so once a
 * failure sets Done, later reads and disconnects are ignored.
 */
#include "UpdateManager.h"

#include "Cli/BaseArgs.h"
#include "Exception.h"
#include "GatewayConstants.h"
#include "LogBudget.h"
#include "Logger.h"
#include "OsSpecific.h"
#include "PackageSignature.h"
#include "ProgramNames.h"
#include "SrvResolver/DnsSrv.h"
#include "StringHelper.h"
#include "platform/LastError.h"
#include "platform/ProtectedFile.h"
#include "platform/Registry.h"
#include "platform/StateDir.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <fmt/format.h>

TAVRO_UNIT_LOGGER(logger);

namespace {

// Only connections to port 443 offer the "mqtt" ALPN protocol and then require it; other ports
// skip negotiation, both when configuring and in onEncrypted.
constexpr quint16 alpnPort = 443;
const QByteArray alpnProtocol = QByteArrayLiteral("mqtt");
const QString organization = QStringLiteral("Tavro");
const QString application = QStringLiteral("Agent");
// Keys in the system-scope Tavro/Agent settings: the installer program's path, the trust anchor's
// path, and a flag written when the client is running at launch.
const QString installerSetting = QStringLiteral("UpdateInstaller");
const QString trustAnchorSetting = QStringLiteral("UpdateTrustAnchor");
const QString clientRestartSetting = QStringLiteral("needClientRestart");
const QString signatureSuffix = QStringLiteral(".p7s");
// Passed to readRootOnlyFile as the bound on the trust anchor's size.
constexpr std::size_t maxTrustAnchorBytes = 1024 * 1024;

// Checks only C0 controls (below 0x20) and DEL, which is enough to catch CR and LF.
bool hasControlCharacter(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            return true;
        }
    }
    return false;
}

// The last path component is used as a file name in the cache folder: it must not be able to name another one.
bool isPlainFileName(const QString& name) {
    // For example, "../x" is refused by the slash, "..\x" by the backslash, and the empty name
    // left by a path ending in '/' by the first test.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !hasControlCharacter(name);
}

// Translates the source text first and then fills its "{}" placeholders with fmt at runtime, so a
// translation with more placeholders than arguments makes fmt::format throw.
template <typename... Args> QString translated(const char* source, Args&&... args) {
    const std::string format = UpdateManager::tr(source).toStdString();
    return QString::fromStdString(fmt::format(fmt::runtime(format), std::forward<Args>(args)...));
}

// The download's path is the gateway's text: it is cut in every line and every failure text that shows it.
std::string shown(const QString& text) {
    return StringHelper::bounded(text.toStdString());
}

// The service flag both turns off peer verification in startDownload and makes every certificate
// error non-fatal in onSslErrors.
bool ignoreSslErrors() {
    return ServiceArgs::getInstance()->isIgnoreSslErrors();
}

// An IP literal cannot match a certificate name, so for such hosts startDownload uses
// GatewayConstants::localHostName as the TLS peer name.
bool isAddressLiteral(const QString& host) {
    return DnsSrv::isValidIp(host.toStdString());
}

} // namespace

// Signals are cut before abort so no slot runs during teardown. The delete is deferred because the
// socket is replaced from inside its own disconnected handler (onDisconnected, then finishPackage,
// then startDownload, then resetSocket).
void UpdateManager::SocketDeleter::operator()(QSslSocket* socket) const {
    socket->disconnect();
    socket->abort();
    socket->deleteLater();
}

// m_party records the log party open at construction; each slot reopens it with LogBudget::Scope
// so lines logged from event-loop callbacks keep that attribution.
UpdateManager::UpdateManager(QObject* parent) : QObject(parent), m_party(LogBudget::currentPartyName()) {
    logger->trace("UpdateManager");
}

UpdateManager::~UpdateManager() = default;

QString UpdateManager::cacheDirectory() {
    // Resolves to <system profile>/AppData/Local/Tavro/Agent/cache.
    const auto dir = platform::systemProfileDirectory() / "AppData" / "Local" / "Tavro" / "Agent" / "cache";
    return QString::fromStdString(dir.string());
}

void UpdateManager::resetSocket() {
    // Each download gets a fresh socket; reset hands the previous one to SocketDeleter before the
    // new one's signals are connected.
    m_socket.reset(new QSslSocket);
    connect(m_socket.get(), &QSslSocket::encrypted, this, &UpdateManager::onEncrypted);
    connect(m_socket.get(), &QSslSocket::sslErrors, this, &UpdateManager::onSslErrors);
    connect(m_socket.get(), &QSslSocket::errorOccurred, this, &UpdateManager::onErrorOccurred);
    connect(m_socket.get(), &QSslSocket::disconnected, this, &UpdateManager::onDisconnected);
    connect(m_socket.get(), &QSslSocket::readyRead, this, &UpdateManager::onReadyRead);
}

void UpdateManager::start(const QUrl& url) {
    logger->debug("Starting update with url {}", shown(url.toString()));
    // A download counts as running in the Package or Signature phase, or while the last socket is
    // still open; Idle or Done with a closed socket allows a new start.
    const bool busy = m_phase == Phase::Package || m_phase == Phase::Signature ||
                      (m_socket && m_socket->state() != QAbstractSocket::UnconnectedState);
    if (busy) {
        throw tavro::Exception("{}", tr("The download is already in process").toStdString());
    }
    m_url = url;
    const QString path = url.path(QUrl::FullyDecoded);
    // The decoded path goes into the request line as it is: a line break there would write a second request.
    if (!url.isValid() || url.host().isEmpty() || url.port() <= 0 || hasControlCharacter(path)) {
        Q_EMIT failed(
            translated(QT_TR_NOOP("Invalid URL for downloading update: {}"), shown(url.toString())).toStdString());
        return;
    }
    // For "/dl/agent.msi" this gives "agent.msi"; for "/dl/" it gives an empty name, which
    // openFile refuses.
    const QString fileName = path.section(QLatin1Char('/'), -1);
    QString error;
    if (!openFile(fileName, error)) {
        Q_EMIT failed(error.toStdString());
        return;
    }
    // The phase is set only once the file is open, so a refused URL or file leaves the object
    // Idle.
    m_phase = Phase::Package;
    startDownload(url);
}

bool UpdateManager::openFile(const QString& fileName, QString& error) {
    logger->debug("Trying to open file '{}'", shown(fileName));
    const QString dir = cacheDirectory();
    // Read before ensureDirectory only so that a newly created folder can be logged.
    const bool existed = QDir(dir).exists();
    // The cache holds what the service will run: only root may reach it.
    if (!platform::ensureDirectory(dir.toStdString(), 0700)) {
        error = translated(QT_TR_NOOP("Create dir failed: {}"), QDir(dir).absolutePath().toStdString());
        return false;
    }
    if (!existed) {
        logger->debug("Created dir: {}", dir.toStdString());
    }
    if (fileName.isEmpty()) {
        // An empty name is only logged here; isPlainFileName below is what refuses it.
        logger->critical("basename is empty");
    }
    if (!isPlainFileName(fileName)) {
        error = translated(QT_TR_NOOP("Failed to open installer file for writing: {}"), shown(fileName));
        return false;
    }
    m_targetPath = QDir(dir).filePath(fileName);
    m_installerFile.setFileName(m_targetPath);
    // QSaveFile writes to a temporary file, and m_targetPath appears only when finishPackage
    // commits, so a partial package never takes its place.
    if (!m_installerFile.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        error = translated(QT_TR_NOOP("Failed to open installer file for writing: {}"), shown(m_targetPath));
        return false;
    }
    logger->debug("Download to: {}", m_targetPath.toStdString());
    return true;
}

void UpdateManager::startDownload(const QUrl& url) {
    logger->debug("Starting download {}", shown(url.toString()));
    // The package body has no size limit and the signature body is capped at maxSignatureBytes;
    // callers must set m_phase before calling, which is why start and finishPackage set it first.
    m_response.emplace(m_phase == Phase::Signature ? static_cast<uint64_t>(maxSignatureBytes) : UINT64_MAX);
    resetSocket();

    QSslConfiguration configuration = m_socket->sslConfiguration();
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    const auto port = static_cast<quint16>(url.port());
    if (port == alpnPort) {
        configuration.setAllowedNextProtocols({alpnProtocol});
    }
    configuration.setPeerVerifyMode(ignoreSslErrors() ? QSslSocket::VerifyNone : QSslSocket::VerifyPeer);
    m_socket->setSslConfiguration(configuration);

    const QString host = url.host();
    // For an IP host the certificate is checked against the fixed local name; for a DNS host it is
    // checked against the host itself.
    const QString peerName = isAddressLiteral(host)
                                 ? QString::fromUtf8(GatewayConstants::localHostName.data(),
                                                     static_cast<qsizetype>(GatewayConstants::localHostName.size()))
                                 : host;
    // The connection is IPv4 only.
    m_socket->connectToHostEncrypted(host, port, peerName, QIODevice::ReadWrite, QAbstractSocket::IPv4Protocol);

    // The request is written at once, before the handshake ends. The decoded path goes in
    // unescaped, and "Connection: close" makes the server's close mark the end of the body, which
    // onDisconnected then judges. The Host header always carries the port, e.g. "Host: gw:8443".
    const QString request = QStringLiteral("GET %1 HTTP/1.1\r\nHost: %2:%3\r\nConnection: close\r\n\r\n")
                                .arg(url.path(QUrl::FullyDecoded), host, QString::number(port));
    m_socket->write(request.toLatin1());
}

void UpdateManager::stopDownload(const QString& reason) {
    logger->warn("Stopping download is caused by errors: {}", reason.toStdString());
    // The old phase is kept so that a failure during the signature stage can be recognised after
    // the phase becomes Done.
    const Phase phase = m_phase;
    m_phase = Phase::Done;
    if (m_socket && m_socket->state() != QAbstractSocket::UnconnectedState &&
        m_socket->state() != QAbstractSocket::ClosingState) {
        m_socket->abort();
    }
    // In the signature stage the detailed reason reaches only the warning log above; callers get
    // the generic verification text.
    if (phase == Phase::Signature) {
        // Without its signature the package is worthless: nothing of it may stay to be run later.
        QFile::remove(m_targetPath);
        Q_EMIT failed(tr("The update installer failed verification").toStdString());
        return;
    }
    Q_EMIT failed(reason.toStdString());
}

void UpdateManager::fail(const QString& reason) {
    // Every error path goes through here, so each one sets Done and aborts the connection.
    stopDownload(reason);
}

void UpdateManager::onEncrypted() {
    const LogBudget::Scope scope(m_party);
    logger->trace("onEncrypted");
    if (m_socket->peerPort() != alpnPort) {
        return;
    }
    const QByteArray negotiated = m_socket->sslConfiguration().nextNegotiatedProtocol();
    // A server that negotiates no protocol yields an empty value and is refused as well.
    if (negotiated != alpnProtocol) {
        fail(translated(QT_TR_NOOP("Unexpected ALPN: {}"), negotiated.toStdString()));
    }
}

void UpdateManager::onSslErrors(const QList<QSslError>& errors) {
    const LogBudget::Scope scope(m_party);
    const bool addressUrl = isAddressLiteral(m_url.host());
    const QSslCertificate certificate = m_socket->peerCertificate();
    const bool fixedName = certificate.subjectDisplayName().toStdString() == GatewayConstants::localHostName;
    QString summary;
    bool fatal = false;
    for (const QSslError& error : errors) {
        summary += error.errorString() + QLatin1Char('\n');
        // A HostNameMismatch is forgiven only for the pairing startDownload sets up: an IP URL and
        // a certificate whose subject name is the fixed local name. With {HostNameMismatch} in
        // that case the handshake goes on; with {HostNameMismatch, SelfSigned} it is fatal.
        if (addressUrl && fixedName && error.error() == QSslError::HostNameMismatch) {
            logger->warn("Do not use an ip connection, use a hostname connection");
            continue;
        }
        fatal = true;
    }
    const QString text = tr("Socket SSL errors: %1").arg(summary);
    logger->warn("{}", text.toStdString());
    if (!fatal) {
        // Called inside the slot, ignoreSslErrors() lets this handshake proceed despite the listed
        // errors.
        m_socket->ignoreSslErrors();
        return;
    }
    logger->debug("== Certificate debug info from UpdateManager ==");
    logger->debug("Issuer name: {}", shown(certificate.issuerDisplayName()));
    logger->debug("{}", shown(certificate.toText()));
    logger->debug("== Certificate debug info from UpdateManager ==");
    // With the service flag set, even fatal errors are ignored once they are logged.
    if (ignoreSslErrors()) {
        m_socket->ignoreSslErrors();
        return;
    }
    fail(text);
}

void UpdateManager::onErrorOccurred(QAbstractSocket::SocketError error) {
    const LogBudget::Scope scope(m_party);
    // A server closing after the body is the normal end of a download, so this error is handled as
    // a disconnect, not a failure.
    if (error == QAbstractSocket::RemoteHostClosedError) {
        onDisconnected();
        return;
    }
    // Errors after Done or before any start are ignored; the failure has already been reported.
    if (m_phase != Phase::Package && m_phase != Phase::Signature) {
        return;
    }
    logger->warn("Download error {}:{}", m_socket->errorString().toStdString(), static_cast<int>(error));
    fail(m_socket->errorString());
}

void UpdateManager::onReadyRead() {
    const LogBudget::Scope scope(m_party);
    logger->trace("onReadyRead");
    if (m_phase != Phase::Package && m_phase != Phase::Signature) {
        return;
    }
    processChunk(m_socket->readAll());
}

void UpdateManager::processChunk(const QByteArray& chunk) {
    // Recorded so that the Content-Length is logged only at the read that completes the head.
    const bool headBefore = m_response->headComplete();
    QByteArray body;
    switch (m_response->take(chunk, body)) {
    case UpdateResponse::Fault::None:
        break;
    case UpdateResponse::Fault::HeadTooLarge:
        fail(tr("Response headers are too large"));
        return;
    case UpdateResponse::Fault::Chunked:
        fail(tr("\"Transfer-Encoding: chunked\" received. Chunked is not allowed"));
        return;
    case UpdateResponse::Fault::LengthInvalid:
        fail(tr("Content-Length missing or invalid"));
        return;
    case UpdateResponse::Fault::TooLong:
        fail(translated(QT_TR_NOOP("Incomplete download: {} of {} bytes"), m_response->received(),
                        m_response->announcedLength()));
        return;
    }
    if (!headBefore && m_response->headComplete()) {
        logger->debug("Content-Length: {}", m_response->announcedLength());
    }
    if (body.isEmpty()) {
        return;
    }
    // Signature bytes stay in memory, bounded through the response's limit; package bytes go to
    // the file.
    if (m_phase == Phase::Signature) {
        m_signature.append(body);
        return;
    }
    // A short write counts as a failure, since the file would no longer match the announced body.
    if (m_installerFile.write(body) != body.size()) {
        fail(tr("Failed to write data to file"));
        return;
    }
    // announcedLength is never 0 here because take refuses a zero length; for example, 300 of 1200
    // bytes reports 25.
    Q_EMIT downloadProgress(static_cast<int>(m_response->received() * 100 / m_response->announcedLength()));
}

void UpdateManager::onDisconnected() {
    const LogBudget::Scope scope(m_party);
    logger->trace("onDisconnected");
    // The end of one connection can be reported twice (remote close, then disconnected): only the first counts.
    if (m_phase != Phase::Package && m_phase != Phase::Signature) {
        return;
    }
    // Bytes still buffered when the connection ends are fed first. That can fail and set Done,
    // which the second check catches.
    if (m_socket->bytesAvailable() > 0) {
        processChunk(m_socket->readAll());
        if (m_phase != Phase::Package && m_phase != Phase::Signature) {
            return;
        }
    }
    // A connection that ended before the blank line is reported as a missing length.
    if (!m_response->headComplete()) {
        fail(tr("Content-Length missing or invalid"));
        return;
    }
    // Here incomplete can only mean short, because take already faults on extra bytes; for
    // example, 900 of 1000 gives "Incomplete download: 900 of 1000 bytes".
    if (!m_response->complete()) {
        fail(translated(QT_TR_NOOP("Incomplete download: {} of {} bytes"), m_response->received(),
                        m_response->announcedLength()));
        return;
    }
    if (m_phase == Phase::Package) {
        finishPackage();
    } else {
        finishSignature();
    }
}

void UpdateManager::finishPackage() {
    // After commit the package sits at m_targetPath, which is why every later refusal deletes it.
    if (!m_installerFile.commit()) {
        fail(tr("Failed to flush unwritten data to file"));
        return;
    }
    logger->debug("Update package saved: {} bytes", m_response->received());
    m_phase = Phase::Signature;
    m_signature.clear();
    QUrl signatureUrl = m_url;
    // "/dl/agent.msi" becomes "/dl/agent.msi.p7s", fetched from the same host and port over a new
    // connection.
    signatureUrl.setPath(m_url.path(QUrl::FullyDecoded) + signatureSuffix, QUrl::DecodedMode);
    startDownload(signatureUrl);
}

void UpdateManager::finishSignature() {
    m_phase = Phase::Done;
    // Done is set and the socket's signals to this object are cut first, so a repeated end report
    // cannot reach the slots during verification and launch.
    m_socket->disconnect(this);
    const auto settings = platform::openSettings(QSettings::SystemScope, organization, application);
    const QString anchorPath = settings->value(trustAnchorSetting).toString();
    PackageSignature::Result result;
    std::string why;
    // The checks run in order and each sets only a reason; verify runs only when the anchor path
    // is set, passes the root-only test and could be read.
    if (anchorPath.isEmpty()) {
        result.reason = "The machine setting UpdateTrustAnchor is not set";
    } else if (!platform::isRootOnlyPath(anchorPath.toStdString(), platform::RootOnlyKind::File, why)) {
        result.reason = fmt::format("The trust anchor {} cannot be used (only root may write it and the folders "
                                    "it is in): {}",
                                    anchorPath.toStdString(), why);
    } else if (const auto anchor = platform::readRootOnlyFile(anchorPath.toStdString(), maxTrustAnchorBytes); !anchor) {
        result.reason = fmt::format("The trust anchor {} cannot be used (only root may write it). {}",
                                    anchorPath.toStdString(), WindowsErrorCode());
    } else {
        result = PackageSignature::verify(m_targetPath.toStdString(),
                                          std::string_view(m_signature.constData(), m_signature.size()), *anchor);
    }
    if (!result.valid) {
        logger->warn("Update package {} refused: {}", m_targetPath.toStdString(), result.reason);
        // A refused package is deleted so that nothing unverified is left in the cache to be run.
        QFile::remove(m_targetPath);
        Q_EMIT failed(tr("The update installer failed verification").toStdString());
        return;
    }
    logger->debug("Update package signature verified");
    if (!startAgentInstaller()) {
        Q_EMIT failed(tr("The update installer failed to start").toStdString());
        return;
    }
    Q_EMIT completed();
}

bool UpdateManager::startAgentInstaller() {
    logger->debug("Launching agent installer");
    const auto settings = platform::openSettings(QSettings::SystemScope, organization, application);
    const QString program = settings->value(installerSetting).toString();
    // The installer gets the package path, UPDATE=1 and a verbose log path in the cache folder,
    // both paths with native separators.
    const QStringList arguments{QStringLiteral("/i"), QDir::toNativeSeparators(m_targetPath),
                                QStringLiteral("UPDATE=1"), QStringLiteral("/l*v"),
                                QDir::toNativeSeparators(QDir(cacheDirectory()).filePath("update-log.txt"))};
    // The installer runs as root with whatever it is given: only root may have written it or its folders.
    std::string why;
    // The first check that fails (not set, not root-only, not executable) sets why, and the
    // installer is not launched.
    if (program.isEmpty()) {
        why = "the machine setting UpdateInstaller is not set";
    } else if (!platform::isRootOnlyPath(program.toStdString(), platform::RootOnlyKind::File, why)) {
        why = "only root may write it and the folders it is in: " + why;
    } else if (!platform::isExecutableFile(program.toStdString())) {
        why = "it is not executable";
    }
    if (!why.empty()) {
        logger->warn("The update installer '{}' cannot be started: {}", program.toStdString(), why);
        return false;
    }
    if (os_specific::isProcessExist(ProgramNames::client)) {
        // Synced before the launch, so the flag is on disk before the installer starts.
        settings->setValue(clientRestartSetting, true);
        settings->sync();
    }
    logger->debug("process: [{}] arguments: [{}]", program.toStdString(),
                  arguments.join(QLatin1Char(' ')).toStdString());
    // Detached, so the installer outlives this object; if it fails to start, finishSignature
    // reports a failure, and completed is emitted only after it starts.
    return QProcess::startDetached(program, arguments);
}
