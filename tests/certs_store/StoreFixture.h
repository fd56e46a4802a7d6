#pragma once

#include "3fa/CertificateStorage.h"
#include "3fa/ThirdFactor.h"
#include "StateDirFixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

namespace certs_test {

inline void writeFile(const std::filesystem::path& path, const std::string& data) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline unsigned fileMode(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0U;
}

// A record in the file's form; indented instead of compact when asked (older files are copied verbatim).
inline std::string recordText(const std::string& state, const std::string& dn, const std::string& cert,
                              const std::string& pkey, bool indented = false) {
    const QJsonObject object{{"state", QString::fromStdString(state)},
                             {"dn", QString::fromStdString(dn)},
                             {"cert", QString::fromStdString(cert)},
                             {"pkey", QString::fromStdString(pkey)}};
    return QJsonDocument(object).toJson(indented ? QJsonDocument::Indented : QJsonDocument::Compact).toStdString();
}

// This version's store file, and the one of another version's folder.
inline std::filesystem::path currentFile() {
    return third_factor_internal::storage::dataFile();
}
inline std::filesystem::path versionFile(const std::string& version) {
    return third_factor_internal::storage::agentDirectory() / version / "device-cert.json";
}

// The JSON object in this version's store file.
inline QJsonObject currentRecord() {
    return QJsonDocument::fromJson(QByteArray::fromStdString(readFile(currentFile()))).object();
}

// Each test gets its own state directory and so its own system profile; the store under test is a fresh object
// whose device-VPN profile names the path in deviceProfilePath.
class StoreFixture : public tavro::test::StateDirFixture {
protected:
    using State = third_factor_internal::CertificateObject::State;

    third_factor_internal::Store makeStore() {
        return third_factor_internal::Store([this] { return deviceProfilePath; });
    }

    std::string deviceProfilePath;
};

} // namespace certs_test
