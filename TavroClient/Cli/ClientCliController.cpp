/*
 * Turns the parsed command line into requests to the service each time a connection is
 * established. processSocketConnected sends at most one of the ordinary requests, picked in a
 * fixed order, and then lets handle3fa check and send at most one third-factor request. Requests
 * go out through two signals: sendMessage with no reply timeout, and sendMessageAndWait, which the
 * connection pairs with a timeout. Bad input, unreadable files and paths that do not exist throw
 * tavro::Exception. An empty diagnostics folder ends the run through ClientExit instead.
 */
#include "ClientCliController.h"

#include "Cli/BaseArgs.h"
#include "ClientExit.h"
#include "Exception.h"
#include "Ipc/MessageKeys.h"
#include "Ipc/MessageType.h"
#include "Logger.h"
#include "StringHelper.h"
#include "X509cert/CertificateHelpers.h"

#include <QFile>
#include <QJsonDocument>
#include <filesystem>
#include <fstream>
#include <iterator>

TAVRO_UNIT_LOGGER(logger);

namespace fs = std::filesystem;

namespace {

// Every request starts as an object with only its numeric type; callers add the other members.
QJsonObject request(MessageType type) {
    return QJsonObject{{MessageKeys::type, static_cast<int>(type)}};
}

// The explicit length lets a string_view that is not null-terminated be converted.
QString fromLocal(std::string_view text) {
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

bool missing(const fs::file_status& status) {
    return status.type() == fs::file_type::not_found || status.type() == fs::file_type::none;
}

// The two texts readSmallFile throws, so certificate and key files each report in their own words.
struct FileTexts {
    const char* notFound;
    const char* notAFile;
};

// Reads a certificate or key file whole, with the checks and texts of the third-factor step.
std::string readSmallFile(const std::string& path, const FileTexts& texts) {
    const fs::file_status status = fs::status(path);
    if (missing(status)) {
        throw tavro::Exception("{}", texts.notFound);
    }
    if (!fs::is_regular_file(status)) {
        throw tavro::Exception("{}", texts.notAFile);
    }
    // The limit is 10485760 bytes (10 MiB): a file of 10485761 bytes is refused before it is
    // opened.
    if (fs::file_size(path) > static_cast<std::uintmax_t>(ClientCliController::maxCertificateFileSize)) {
        throw tavro::Exception("File {} is too large, max size is {}", path,
                               ClientCliController::maxCertificateFileSize);
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw tavro::Exception("Cannot read file {}", path);
    }
    // Reads in binary mode so PEM or DER bytes arrive unchanged.
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Reaching the end of the file sets eof and fail, which is expected, so only bad() marks a
    // read error.
    if (file.bad()) {
        throw tavro::Exception("Cannot read file {}", path);
    }
    return content;
}

} // namespace

// m_args points to the process-wide argument singleton; this object does not own it.
ClientCliController::ClientCliController(QObject* parent) : QObject(parent), m_args(ClientArgs::getInstance()) {}

// Covers the same flags as processSocketConnected and the third-factor options; a non-empty device
// VPN configuration counts as a command on its own.
bool ClientCliController::hasCommand() const {
    return m_args->needToPrintDeviceVpnConfig() || !m_args->getDeviceVpnConfigJson().isEmpty() ||
           m_args->needToSetJsonConfig() || m_args->needToResetJsonConfig() || m_args->needToPrintJsonConfig() ||
           m_args->needToCollectDiagnostics() || m_args->needToSetLogLevel() || m_args->needToResetLogLevel() ||
           m_args->needToEnableLogToFile() || m_args->needToSet3faToAutoMode() || m_args->needToGet3faCsr() ||
           m_args->needToSet3faCert();
}

// Only the first matching branch runs: with both set-json-config and print-json-config given, only
// the set request goes out. The third-factor step is checked afterwards, so one ordinary command
// and one third-factor command can both be sent.
void ClientCliController::processSocketConnected() {
    const QJsonObject deviceVpn = m_args->getDeviceVpnConfigJson();
    if (m_args->needToPrintDeviceVpnConfig() || !deviceVpn.isEmpty()) {
        sendDeviceVpnConfigRequest(deviceVpn);
    } else if (m_args->needToSetJsonConfig()) {
        sendSetJsonConfigRequest();
    } else if (m_args->needToResetJsonConfig()) {
        sendResetJsonConfigRequest();
    } else if (m_args->needToPrintJsonConfig()) {
        sendPrintJsonConfigRequest();
    } else if (m_args->needToCollectDiagnostics()) {
        sendCollectDiagnosticsRequest();
    } else if (m_args->needToSetLogLevel()) {
        sendSetLogLevelRequest();
    } else if (m_args->needToResetLogLevel()) {
        sendResetLogLevelRequest();
    } else if (m_args->needToEnableLogToFile()) {
        sendSetLogToFileRequest();
    }
    // A command line found wrong ends the run: nothing further goes out.
    if (ClientExit::requested()) {
        return;
    }
    // May throw on invalid third-factor options after an ordinary request has already been
    // emitted.
    handle3fa();
}

// Collect, print-json-config and the log commands do not throw here, so the connection retries and
// sends them once the service is reachable.
void ClientCliController::onSocketError() {
    if (m_args->needToPrintDeviceVpnConfig() || m_args->needToSetJsonConfig() || m_args->needToResetJsonConfig() ||
        m_args->needToSet3faToAutoMode() || m_args->needToGet3faCsr() || m_args->needToSet3faCert()) {
        throw tavro::Exception("Unable to connect to the service");
    }
}

// Print and set can both be requested in one run. The get goes out without a timeout, while the
// set is sent with one.
void ClientCliController::sendDeviceVpnConfigRequest(const QJsonObject& deviceVpnConfig) {
    if (m_args->needToPrintDeviceVpnConfig()) {
        logger->debug("Request devicevpn_config_get");
        Q_EMIT sendMessage(request(MessageType::DeviceVpnConfigGet));
    }
    if (!deviceVpnConfig.isEmpty()) {
        logger->debug("Request devicevpn_config_set {}",
                      QJsonDocument(deviceVpnConfig).toJson(QJsonDocument::Compact).toStdString());
        QJsonObject message = request(MessageType::DeviceVpnConfigSet);
        message.insert(MessageKeys::deviceVpnConfig, deviceVpnConfig);
        Q_EMIT sendMessageAndWait(message);
    }
}

void ClientCliController::sendSetJsonConfigRequest() {
    const std::string fileName = m_args->getJsonConfigFilename();
    // An empty filename is refused before any file access.
    if (fileName.empty()) {
        throw tavro::Exception("JSON config filename is empty");
    }
    QFile file(fromLocal(fileName));
    if (!file.open(QIODevice::ReadOnly)) {
        // The QFile error enum is logged as its number.
        throw tavro::Exception("Error loading JSON config file {}: error {}", fileName, static_cast<int>(file.error()));
    }
    // 0x100000 is 1048576 bytes (1 MiB); the size check runs before reading.
    if (file.size() > maxJsonConfigSize) {
        throw tavro::Exception("JSON config file is too large: {}", fileName);
    }
    // Read at most one byte past the limit: a file that grows after the size check is still refused.
    const QByteArray content = file.read(maxJsonConfigSize + 1);
    file.close();
    if (content.size() > maxJsonConfigSize) {
        throw tavro::Exception("JSON config file is too large: {}", fileName);
    }
    // A parse failure gives a null document; a valid array at top level is refused too, since the
    // service takes only an object.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(content, &error);
    if (document.isNull() || !document.isObject()) {
        throw tavro::Exception("Failed to create JSON config from file {}: {}", fileName,
                               error.errorString().toStdString());
    }
    const QJsonObject config = document.object();
    logger->debug("Requested set-json-config {}", StringHelper::getObfuscatedMessage(config, {}));
    QJsonObject message = request(MessageType::SetJsonConfig);
    message.insert(MessageKeys::message, config);
    Q_EMIT sendMessageAndWait(message);
}

void ClientCliController::sendResetJsonConfigRequest() {
    Q_EMIT sendMessageAndWait(request(MessageType::ResetJsonConfig));
}

void ClientCliController::sendPrintJsonConfigRequest() {
    Q_EMIT sendMessageAndWait(request(MessageType::PrintJsonConfig));
}

// Collection sends with no timeout: it runs for a while and reports progress, and the final
// CollectResponse ends the run.
void ClientCliController::sendCollectDiagnosticsRequest() {
    std::string dir = m_args->getCollectDiagnosticsDir();
    if (dir.empty()) {
        // Reports the error, requests exit code 1 and returns without sending;
        // processSocketConnected then sees the exit and skips the third-factor step.
        tavro_logger::reportFatalWithoutConsole("Invalid command syntax");
        logger->critical("Invalid command syntax");
        ClientExit::exit(1);
        return;
    }
    // The service does not share the client's working directory: a relative folder is the client's.
    dir = fs::absolute(dir).string();
    QJsonObject message = request(MessageType::Collect);
    message.insert(MessageKeys::outputPath, fromLocal(dir));
    Q_EMIT sendMessage(message);
}

void ClientCliController::sendSetLogLevelRequest() {
    QJsonObject message = request(MessageType::SetLogLevel);
    // The level is sent as its name string, not as its numeric value.
    message.insert(MessageKeys::logLevel,
                   QString::fromStdString(std::string(tavro_logger::logLevelToString(m_args->getLogLevel()))));
    Q_EMIT sendMessageAndWait(message);
}

void ClientCliController::sendResetLogLevelRequest() {
    Q_EMIT sendMessageAndWait(request(MessageType::ResetLogLevel));
}

void ClientCliController::sendSetLogToFileRequest() {
    QJsonObject message = request(MessageType::SetLogToFile);
    message.insert(MessageKeys::value, m_args->getEnableLogToFile());
    Q_EMIT sendMessageAndWait(message);
}

// Checks the third-factor options before anything is sent. With none of them given, it returns at
// once.
void ClientCliController::handle3fa() {
    const bool autoMode = m_args->needToSet3faToAutoMode();
    const bool csr = m_args->needToGet3faCsr();
    const bool cert = m_args->needToSet3faCert();
    std::string dn = m_args->get3faNewDn();
    std::string outPath = m_args->get3faCsrOutPath();
    if (dn.empty() && !autoMode && !csr && !cert) {
        return;
    }
    // "-" as output path becomes an empty path in the request; the service gets no file name.
    if (outPath == "-") {
        outPath.clear();
    }
    // A new DN needs auto mode or a CSR: set-dn alone, or with only set-cert, throws here.
    if (!dn.empty() && !autoMode && !csr) {
        throw tavro::Exception("{} can only be used with other 3FA operations", "set-dn");
    }
    // Exactly one of the three operations must be chosen; for example auto mode plus CSR gives 1 +
    // 1 + 0 = 2 and throws.
    if (int(autoMode) + int(csr) + int(cert) != 1) {
        throw tavro::Exception("Only one operation that modifies a certificate can be used");
    }
    if (!dn.empty()) {
        // Parsing and serialising again sends the DN in the form the certificate helpers write it.
        dn = CertificateHelpers::serializeDN(CertificateHelpers::parseDN(dn));
    }
    if (csr) {
        if (!outPath.empty()) {
            // A relative path is resolved against the client's working directory. Its parent must
            // already exist and be a directory, so the service is not asked to write somewhere it
            // cannot.
            const fs::path absolute = fs::absolute(outPath);
            const fs::path parent = absolute.parent_path();
            const fs::file_status status = fs::status(parent);
            if (missing(status)) {
                throw tavro::Exception("The directory {} in which the file should be saved does not exist",
                                       parent.string());
            }
            if (!fs::is_directory(status)) {
                throw tavro::Exception("Incorrect directory in path {}", absolute.string());
            }
            outPath = absolute.string();
        }
        send3faGetCsr(dn, outPath);
        return;
    }
    if (cert) {
        // The certificate path is required, while the key is optional.
        const std::string certPath = m_args->get3faCertInputPath();
        if (certPath.empty()) {
            throw tavro::Exception("The path to the certificate was not passed");
        }
        const std::string certificate =
            readSmallFile(certPath, {"Certificate file not found", "The path to the certificate must point to a file"});
        std::string key;
        if (const std::string keyPath = m_args->get3faKeyInputPath(); !keyPath.empty()) {
            key = readSmallFile(keyPath, {"Key file not found", "The path to the key must point to a file"});
        }
        // Without a key path the key member is sent as an empty string.
        send3faSetCert(certificate, key);
        return;
    }
    send3faSetAutoMode(dn);
}

// The DN may be empty, meaning auto mode without a new subject.
void ClientCliController::send3faSetAutoMode(std::string_view dn) {
    QJsonObject message = request(MessageType::Reset3faToAuto);
    message.insert(MessageKeys::newDn, fromLocal(dn));
    Q_EMIT sendMessageAndWait(message);
}

void ClientCliController::send3faGetCsr(std::string_view dn, std::string_view outputPath) {
    QJsonObject message = request(MessageType::Get3faCsr);
    message.insert(MessageKeys::newDn, fromLocal(dn));
    message.insert(MessageKeys::outputPath, fromLocal(outputPath));
    Q_EMIT sendMessageAndWait(message);
}

// The certificate and key are converted from the local 8-bit encoding, which keeps ASCII PEM text
// as it is.
void ClientCliController::send3faSetCert(std::string_view certificate, std::string_view key) {
    QJsonObject message = request(MessageType::Set3faCert);
    message.insert(MessageKeys::cert, fromLocal(certificate));
    message.insert(MessageKeys::privateKey, fromLocal(key));
    Q_EMIT sendMessageAndWait(message);
}
