#include "DiagnosticsHandler.h"

#include "Exception.h"
#include "LogBudget.h"
#include "LogCollectTask.h"
#include "Logger.h"
#include "NetworkCollectTask.h"
#include "RoutesCollectTask.h"
#include "StringHelper.h"
#include "SystemInfoCollectTask.h"
#include "WriteArchive.h"
#include "platform/PeerFiles.h"
#include "platform/StateDir.h"

#include <QJsonDocument>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <array>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <fstream>
#include <iomanip>
#include <istream>
#include <optional>
#include <sstream>
#include <streambuf>
#include <thread>
#include <vector>

TAVRO_UNIT_LOGGER(logger);

namespace fs = std::filesystem;

namespace {

constexpr int logHours = 48;
constexpr const char* archivePrefix = "tvr";
constexpr std::string_view tempFolderPrefix = "diagnostics_";
constexpr mode_t archiveMode = 0444;
// A requester's text given back in a report is cut here: longer than any path that can be opened.
constexpr size_t maxEchoedBytes = 4096;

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

// Collections run here and not on the global pool, which the end of the process waits for: a collection that a
// stop could not wait for must not hold the process. Never destroyed, for the same reason.
QThreadPool& collectionPool() {
    static QThreadPool* const pool = [] {
        auto* made = new QThreadPool; // NOLINT: deliberately never destroyed
        // An idle thread sleeps until the next collection and never wakes up while the process ends.
        made->setExpiryTimeout(-1);
        return made;
    }();
    return *pool;
}

// The archive's bytes on their way to the requester's folder. Once a stop is asked for, reading fails (the stream
// turns bad), so the write is abandoned and leaves nothing in the folder.
class StoppableSource : public std::streambuf {
public:
    StoppableSource(std::streambuf& from, const std::atomic<bool>& stop) : m_from(from), m_stop(stop) {}

protected:
    int_type underflow() override {
        if (m_stop.load()) {
            throw tavro::Exception("The collection was stopped");
        }
        const auto count = m_from.sgetn(m_buffer.data(), static_cast<std::streamsize>(m_buffer.size()));
        if (count <= 0) {
            return traits_type::eof();
        }
        setg(m_buffer.data(), m_buffer.data(), m_buffer.data() + count);
        return traits_type::to_int_type(m_buffer[0]);
    }

private:
    std::streambuf& m_from;
    const std::atomic<bool>& m_stop;
    std::array<char, 64 * 1024> m_buffer{};
};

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
    m_stopRequested = false;
    // What the collection makes the log say (the files it reads are partly the accounts' own) is drawn from the
    // budget of the account that asked: another collection starts nothing afresh.
    std::string party = m_requester ? LogBudget::accountParty(m_requester->uid) : std::string();
    m_future = QtConcurrent::run(&collectionPool(), &DiagnosticsHandler::doCollect, this, std::move(outputDir),
                                 std::move(party));
}

void DiagnosticsHandler::waitForFinished() {
    m_future.waitForFinished();
}

void DiagnosticsHandler::requestStop() {
    m_stopRequested = true;
}

bool DiagnosticsHandler::waitForFinished(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!m_future.isFinished()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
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

void DiagnosticsHandler::doCollect(QPromise<void>& /*promise*/, std::string outputDir, std::string party) {
    std::optional<LogBudget::Scope> scope;
    if (!party.empty()) {
        scope.emplace(std::move(party));
    }
    bool reported = false;
    try {
        runCollection(outputDir, reported);
    } catch (const std::exception& e) {
        logger->debug("Diagnostics collection failed: {}", StringHelper::bounded(e.what()));
    } catch (...) {
        logger->debug("Diagnostics collection failed");
    }
    if (!reported) {
        try {
            Q_EMIT collected("error", local8(tr("Diagnostics critical error")), eDiagnostics::Error,
                             StringHelper::shortened(outputDir, maxEchoedBytes));
        } catch (...) {
            logger->debug("Diagnostics result could not be reported");
        }
    }
}

void DiagnosticsHandler::runCollection(const std::string& outputDir, bool& reported) {
    const auto throwIfStopRequested = [this] {
        if (m_stopRequested.load()) {
            throw tavro::Exception("The collection was stopped");
        }
    };
    const auto report = [&](const std::string& status, const std::string& message,
                            eDiagnostics::DiagnosticsResultCode code, const std::string& path) {
        reported = true;
        Q_EMIT collected(status, message, code, path);
    };
    const auto echoed = StringHelper::shortened(outputDir, maxEchoedBytes);
    const auto invalidPath = [&] {
        report("error", local8(tr("Diagnostics collection failed: invalid output path ")) + echoed, eDiagnostics::Error,
               echoed);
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
    const auto stamp = currentTimestamp();
    const auto archiveName = fmt::format("tavro-diagnostics-{}.zip", stamp);
    const auto target = directory / archiveName;
    const auto impossibleToSave = [&] {
        report("error",
               local8(tr("Diagnostics collection failed: impossible to save file with the name ")) + archiveName,
               eDiagnostics::Error, target.string());
    };
    // The folder is the requester's to answer for, file system and all: a child acting as the requester looks
    // into it, under its deadline, whether it may write there and whether the archive's name is free. The
    // service writes nothing there itself and never waits on that folder.
    const auto check = platform::checkPeerNewFileName(*m_requester, directory, archiveName);
    if (check.status == platform::PeerFileStatus::NameTaken) {
        impossibleToSave();
        return;
    }
    if (!check.ok()) {
        if (check.status == platform::PeerFileStatus::Failed) {
            logger->warn("The output folder could not be checked as the requester: {}", std::strerror(check.error));
        }
        invalidPath();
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
            throwIfStopRequested();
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
        std::ifstream archiveFile((*file)->filepath(), std::ios::binary);
        if (!archiveFile) {
            throw tavro::Exception("Failed to create archive");
        }
        throwIfStopRequested();
        StoppableSource source(*archiveFile.rdbuf(), m_stopRequested);
        std::istream bytes(&source);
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
