// The administrator configuration JSON, the client's profiles.json and the device certificate's record
// (device-cert.json) through their parsers. Besides the sanitizers: what is accepted round-trips: the accepted
// configuration's own JSON is accepted and gives the same JSON; the certificate record written back reads to the
// same record; the profile store rewrites a file it read into a form it reads to the same form again.
#include "3fa/CertificateObject.h"
#include "CustomConfig/Config.h"
#include "FuzzInput.h"
#include "ProfileInfoBase.h"
#include "ProfileSettings.h"
#include "ProfilesPaths.h"
#include "platform/LogLine.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <filesystem>
#include <fstream>

namespace {

constexpr const char* version = "22.0.1327.0";

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void administratorConfiguration(const QByteArray& text) {
    using Option = CustomConfig::JsonConfig::JsonReplacementOption;
    const CustomConfig::Config tolerant(text, false);
    (void)tolerant.toJson(Option::ResolveEnvironment);
    const CustomConfig::Config config(text, true);
    // The default configuration stores no JSON of its own: the service keeps the text "default_config".
    if (!config.errors().empty() || config.isDefaultConfig()) {
        return;
    }
    const QJsonObject stored = config.toJson(Option::AsStored);
    const CustomConfig::Config again(QJsonDocument(stored).toJson(), true);
    FUZZ_CHECK(again.errors().empty());
    FUZZ_CHECK(again.toJson(Option::AsStored) == stored);
}

void certificateRecord(const std::string& text) {
    third_factor_internal::CertificateObject record;
    if (!record.fromJsonString(text)) {
        return;
    }
    const std::string written = record.toJsonString();
    third_factor_internal::CertificateObject again;
    FUZZ_CHECK(again.fromJsonString(written));
    FUZZ_CHECK(again.toJsonString() == written);
}

void profilesFile(const std::string& text) {
    const auto path = profilesPaths::profilesPath(version);
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::remove_all(path.parent_path());
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    std::string normal;
    {
        ProfileSettings store(version, QSettings::UserScope);
        (void)store.getProfiles();
        normal = readFile(path);
    }
    {
        ProfileSettings store(version, QSettings::UserScope);
        (void)store.getProfiles();
    }
    FUZZ_CHECK(readFile(path) == normal);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    platform::setLogLineSink([](std::string_view, platform::LogSeverity, std::string_view) {});
    if (qEnvironmentVariableIsEmpty("TAVRO_STATE_DIR")) {
        char folder[] = "/tmp/fuzz-configuration-XXXXXX";
        FUZZ_CHECK(::mkdtemp(folder) != nullptr);
        qputenv("TAVRO_STATE_DIR", folder);
    }
    // The client's store of a user without a domain logon, in the run's own folder.
    const QByteArray home = qgetenv("TAVRO_STATE_DIR") + "/home";
    std::filesystem::create_directories(home.toStdString());
    qputenv("USERPROFILE", home);
    qunsetenv("HOMEDRIVE");
    qunsetenv("HOMEPATH");
    const QByteArray noRealm = home + "/no-realm.conf";
    std::ofstream(noRealm.toStdString()) << "[libdefaults]\n    dns_lookup_realm = false\n    dns_lookup_kdc = false\n";
    qputenv("KRB5_CONFIG", noRealm);
    qputenv("KRB5CCNAME", "FILE:" + home + "/no-ccache");
    new QCoreApplication(*argc, *argv); // lives as long as the process
    QCoreApplication::setOrganizationName("Tavro");
    QCoreApplication::setApplicationName("Agent");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const uint8_t kind = in.byte();
    const std::string text = in.rest();
    switch (kind % 3) {
    case 0:
        administratorConfiguration(QByteArray::fromStdString(text));
        break;
    case 1:
        certificateRecord(text);
        break;
    default:
        profilesFile(text);
        break;
    }
    return 0;
}
