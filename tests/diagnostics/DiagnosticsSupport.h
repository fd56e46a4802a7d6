#pragma once

#include "SystemFixtures.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QStringList>
#include <filesystem>
#include <string>
#include <vector>

// Helpers of the diagnostics tests: reading archives with the zip tools, folders a test user may use.
namespace diag_test {

// "unzip -p": the bytes of one entry.
QByteArray entryBytes(const std::filesystem::path& archive, const std::string& entry);
QJsonDocument entryJson(const std::filesystem::path& archive, const std::string& entry);

struct ZipEntry {
    std::string permissions; // "-r--------"
    std::string method;      // "defN"
    std::string name;
};
// "zipinfo": the entries in archive order.
std::vector<ZipEntry> zipEntries(const std::filesystem::path& archive);
// "unzip -t" succeeds.
bool zipTestPasses(const std::filesystem::path& archive);

// The names in a folder, sorted.
std::vector<std::string> entries(const std::filesystem::path& dir);

// A folder under /tmp that everyone may pass through, removed with everything in it.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& tag);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    // A subfolder with the given owner and mode.
    std::filesystem::path make(const std::string& name, uid_t uid, gid_t gid, unsigned mode) const;

private:
    std::filesystem::path m_path;
};

} // namespace diag_test
