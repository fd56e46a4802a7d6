#include "DiagnosticsSupport.h"

#include <QString>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using tavro::test::runCommand;

namespace diag_test {

QByteArray entryBytes(const fs::path& archive, const std::string& entry) {
    return runCommand("unzip", {"-p", QString::fromStdString(archive.string()), QString::fromStdString(entry)}).out;
}

QJsonDocument entryJson(const fs::path& archive, const std::string& entry) {
    return QJsonDocument::fromJson(entryBytes(archive, entry));
}

std::vector<ZipEntry> zipEntries(const fs::path& archive) {
    const auto result = runCommand("zipinfo", {QString::fromStdString(archive.string())});
    std::vector<ZipEntry> out;
    for (const auto& line : QString::fromUtf8(result.out).split('\n', Qt::SkipEmptyParts)) {
        const auto fields = line.simplified().split(' ');
        if (fields.size() >= 9 && fields[0].size() == 10 && (fields[0][0] == '-' || fields[0][0] == 'd')) {
            out.push_back({fields[0].toStdString(), fields[5].toStdString(), fields.last().toStdString()});
        }
    }
    return out;
}

bool zipTestPasses(const fs::path& archive) {
    return runCommand("unzip", {"-t", QString::fromStdString(archive.string())}).exitCode == 0;
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

ScratchDir::ScratchDir(const std::string& tag)
    : m_path(fs::temp_directory_path() / ("tavro-diag-" + tag + "-" + std::to_string(::getpid()))) {
    fs::remove_all(m_path);
    fs::create_directories(m_path);
    fs::permissions(m_path, fs::perms(0755));
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

fs::path ScratchDir::make(const std::string& name, uid_t uid, gid_t gid, unsigned mode) const {
    const auto dir = m_path / name;
    fs::create_directories(dir);
    [[maybe_unused]] const int changed = ::chown(dir.c_str(), uid, gid);
    fs::permissions(dir, fs::perms(mode));
    return dir;
}

} // namespace diag_test
