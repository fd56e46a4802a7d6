#include "DiagnosticsHandler.h"

#include "Exception.h"
#include "LogCollectTask.h"
#include "Logger.h"
#include "NetworkCollectTask.h"
#include "RoutesCollectTask.h"
#include "SystemInfoCollectTask.h"
#include "WriteArchive.h"
#include "platform/PeerFiles.h"
#include "platform/StateDir.h"

#include <QJsonDocument>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <vector>

TAVRO_UNIT_LOGGER(logger);

namespace fs = std::filesystem;

namespace {

constexpr int logHours = 48;
constexpr const char* archivePrefix = "tvr";
constexpr std::string_view tempFolderPrefix = "diagnostics_";
constexpr mode_t archiveMode = 0444;

std::string local8(const QString& text) {
    return text.toLocal8Bit().toStdString();
}

bool hasControlCharacters(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

} // namespace

DiagnosticsHandler::DiagnosticsHandler(QObject* parent) : DiagnosticsHandler(parent, {}) {}

DiagnosticsHandler::DiagnosticsHandler(QObject* parent, Clock clock)
    : QObject(parent), m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
    // Queued delivery of an unregistered type fails without a word: register every argument type.
    qRegisterMetaType<eDiagnostics::DiagnosticsStep>("eDiagnostics::DiagnosticsStep");
    qRegisterMetaType<eDiagnostics::DiagnosticsResultCode>("eDiagnostics::DiagnosticsResultCode");
    qRegisterMetaType<std::string>("std::string");
}

DiagnosticsHandler::~DiagnosticsHandler() {
    waitForFinished();
}

void DiagnosticsHandler::setRequester(const platform::PeerCredentials& requester) {
    m_requester = requester;
}

void DiagnosticsHandler::collect(std::string outputDir) {
    m_future =
        QtConcurrent::run(QThreadPool::globalInstance(), &DiagnosticsHandler::doCollect, this, std::move(outputDir));
}

void DiagnosticsHandler::waitForFinished() {
    m_future.waitForFinished();
}

std::string DiagnosticsHandler::currentTimestamp() const {
    const std::time_t now = std::chrono::system_clock::to_time_t(m_clock());
    std::tm local{};
    ::localtime_r(&now, &local);
    std::ostringstream stream;
    stream << std::put_time(&local, "%Y-%m-%dT%H-%M-%S");
    return stream.str();
}

void DiagnosticsHandler::cleanTempDirs() const {
    const auto base = platform::tempDirectory();
    for (const auto& entry : fs::directory_iterator(base)) {
        // Never through a link: only the service's own folders are removed.
        if (entry.symlink_status().type() != fs::file_type::directory) {
            continue;
        }
        const auto name = entry.path().lexically_relative(base).string();
        if (name.size() > 11 && name.starts_with(tempFolderPrefix)) {
            if (fs::remove_all(entry.path()) == 0) {
                logger->debug("Failed to remove temporary directory {}", entry.path().string());
            }
        }
    }
}

void DiagnosticsHandler::doCollect(QPromise<void>& /*promise*/, std::string outputDir) {
    bool reported = false;
    try {
        runCollection(outputDir, reported);
    } catch (const std::exception& e) {
        logger->debug("Diagnostics collection failed: {}", e.what());
    } catch (...) {
        logger->debug("Diagnostics collection failed");
    }
    if (!reported) {
        try {
            Q_EMIT collected("error", local8(tr("Diagnostics critical error")), eDiagnostics::Error, outputDir);
        } catch (...) {
            logger->debug("Diagnostics result could not be reported");
        }
    }
}

void DiagnosticsHandler::runCollection(const std::string& outputDir, bool& reported) {
    const auto report = [&](const std::string& status, const std::string& message,
                            eDiagnostics::DiagnosticsResultCode code, const std::string& path) {
        reported = true;
        Q_EMIT collected(status, message, code, path);
    };
    const auto invalidPath = [&] {
        report("error", local8(tr("Diagnostics collection failed: invalid output path ")) + outputDir,
               eDiagnostics::Error, outputDir);
    };

    if (outputDir.empty()) {
        report("error", local8(tr("Invalid command syntax")), eDiagnostics::Error, outputDir);
        return;
    }
    const fs::path directory(outputDir);
    if (!m_requester || !directory.is_absolute() || hasControlCharacters(outputDir)) {
        invalidPath();
        return;
    }
    // The requester must be able to write there: the service writes nothing there itself.
    const auto check = platform::checkPeerWritableDirectory(*m_requester, directory);
    if (check.status == platform::PeerFileStatus::NotWritable) {
        invalidPath();
        return;
    }
    if (!check.ok()) {
        throw tavro::Exception("Failed to check the output directory: {}", std::strerror(check.error));
    }

    const auto stamp = currentTimestamp();
    const auto archiveName = fmt::format("tavro-diagnostics-{}.zip", stamp);
    const auto target = directory / archiveName;
    const auto impossibleToSave = [&] {
        report("error",
               local8(tr("Diagnostics collection failed: impossible to save file with the name ")) + archiveName,
               eDiagnostics::Error, target.string());
    };
    if (fs::symlink_status(target).type() != fs::file_type::not_found) {
        impossibleToSave();
        return;
    }

    cleanTempDirs();
    const auto folderName = std::string(tempFolderPrefix) + stamp;
    const auto folder = platform::tempDirectory() / folderName;
    if (!fs::create_directory(folder)) {
        report("error",
               local8(tr("Diagnostics collection failed: impossible to create directory for collecting diagnostics ")) +
                   target.string(),
               eDiagnostics::Error, target.string());
        return;
    }
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);

    platform::PeerFileResult placed;
    try {
        std::vector<std::unique_ptr<CollectTask>> tasks;
        tasks.push_back(std::make_unique<SystemInfoCollectTask>());
        tasks.push_back(std::make_unique<NetworkCollectTask>());
        tasks.push_back(std::make_unique<LogCollectTask>(folderName, "logs/tavro_client_logs.json",
                                                         "ClientLogCollectTask", "TavroClient", logHours));
        tasks.push_back(std::make_unique<LogCollectTask>(folderName, "logs/tavro_service_logs.json",
                                                         "ServiceLogCollectTask", "TavroService", logHours));
        tasks.push_back(std::make_unique<RoutesCollectTask>());
        WriteArchive archive(folderName, archivePrefix);

        const int total = static_cast<int>(tasks.size());
        for (int i = 0; i < total; ++i) {
            auto& task = *tasks[static_cast<size_t>(i)];
            Q_EMIT progress(eDiagnostics::Collecting, i, total, local8(tr("Collecting ")) + task.taskName());
            task.execute();
            Q_EMIT progress(eDiagnostics::Archiving, i, total,
                            local8(tr("Archiving ")) + task.nameInArchive().generic_string());
            if (const auto* json = std::get_if<QJsonObject>(&task.data())) {
                const auto bytes = QJsonDocument(*json).toJson(QJsonDocument::Compact);
                archive.appendBuffer(bytes.constData(), static_cast<size_t>(bytes.size()), task.nameInArchive());
            } else {
                archive.appendFile(std::get<std::shared_ptr<TemporaryFile>>(task.data()), task.nameInArchive());
            }
        }
        archive.close();
        const auto file = archive.temporaryFile();
        if (!file || !*file) {
            throw tavro::Exception("Failed to create archive");
        }
        std::ifstream bytes((*file)->filepath(), std::ios::binary);
        if (!bytes) {
            throw tavro::Exception("Failed to create archive");
        }
        placed = platform::writePeerFile(*m_requester, directory, archiveName, archiveMode, bytes);
        if (placed.status == platform::PeerFileStatus::Failed) {
            throw tavro::Exception("Failed to save \"{}\": {}", target.string(), std::strerror(placed.error));
        }
    } catch (const std::exception& e) {
        report("error", local8(tr("Diagnostics critical error: ")) + e.what(), eDiagnostics::Error, target.string());
        return;
    }

    std::error_code error;
    if (fs::remove_all(folder, error) == 0 || error) {
        // The archive is in place: a folder left behind is the next collection's to remove.
        logger->warn("Failed to remove temporary directory {}", folder.string());
    }
    if (placed.status == platform::PeerFileStatus::NameTaken) {
        impossibleToSave();
        return;
    }
    if (placed.status == platform::PeerFileStatus::NotWritable) {
        invalidPath();
        return;
    }
    report("ok", local8(tr("Diagnostics collected: ")) + outputDir, eDiagnostics::Ok, target.string());
}
