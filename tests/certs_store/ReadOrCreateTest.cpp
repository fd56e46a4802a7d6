#include "ErrorText.h"
#include "LogCapture.h"
#include "OpensslCli.h"
#include "StoreFixture.h"
#include "platform/Machine.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <regex>

using namespace certs_test;
using tavro::test::LogCapture;
using KeyType = X509Certificate::KeyType;

namespace {

class ReadOrCreate : public StoreFixture {};

const std::string uuidPattern = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

bool isGeneratedDn(const std::string& dn) {
    return std::regex_match(dn, std::regex("CN=" + platform::computerName() + "-" + uuidPattern));
}

TEST_F(ReadOrCreate, CleanMachineMakesADnAndAKeyAndTheSecondStartReadsThem) {
    const LogCapture log("ThirdFactor");
    std::string dn;
    {
        auto store = makeStore();
        EXPECT_EQ(store.readOrCreate(""), 3);
        dn = store.getDefaultDn();
        EXPECT_TRUE(isGeneratedDn(dn)) << dn;
        EXPECT_EQ(store.getState(), State::Auto);
        const auto key = store.getX509Cert();
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(key->getCertPem(), "");
    }
    EXPECT_TRUE(log.contains(spdlog::level::info, "Default DN generated: " + dn));
    EXPECT_TRUE(log.contains(spdlog::level::info, "Key generated"));

    const auto file = currentFile();
    EXPECT_EQ(fileMode(file), 0400U);
    EXPECT_EQ(fileMode(file.parent_path()), 0700U);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
    const std::string text = readFile(file);
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(text)).toJson(QJsonDocument::Compact).toStdString(),
              text);
    const QJsonObject object = currentRecord();
    EXPECT_EQ(object.keys(), (QStringList{"cert", "dn", "pkey", "state"}));
    EXPECT_EQ(object.value("state").toString(), "auto");
    EXPECT_EQ(object.value("dn").toString().toStdString(), dn);
    EXPECT_EQ(object.value("cert").toString(), "");
    EXPECT_TRUE(object.value("pkey").toString().startsWith("-----BEGIN PRIVATE KEY-----\n"));

    auto again = makeStore();
    EXPECT_EQ(again.readOrCreate(""), 0);
    EXPECT_EQ(again.getDefaultDn(), dn);
    EXPECT_EQ(again.getState(), State::Auto);
    EXPECT_TRUE(log.contains(spdlog::level::info, "3FA initialized. Certificate DN: <no data>"));
    EXPECT_EQ(readFile(file), text);
}

TEST_F(ReadOrCreate, MigratesTheNewestOlderVersionVerbatim) {
    const X509Certificate a("CN=a", 30, KeyType::EC);
    const X509Certificate b("CN=b", 30, KeyType::EC);
    const std::string aText = recordText("auto", "CN=a", "", a.getPrivateKeyPem());
    const std::string bText = recordText("ready", "CN=b", b.getCertPem(), b.getPrivateKeyPem(), true);
    writeFile(versionFile("0.0.9.0"), aText);
    writeFile(versionFile("0.1.0.0"), bText);
    // Each of these names a higher version than 0.1.0.0 and must be passed over.
    writeFile(versionFile("99.0.0.0"), aText);                                            // newer than this version
    writeFile(versionFile("0.5.0"), aText);                                               // not four numbers
    writeFile(versionFile("0.6.0.0"), "");                                                // empty
    std::filesystem::create_directories(versionFile("0.7.0.0"));                          // not a regular file
    writeFile(versionFile("0.8.0.0"), aText + std::string(10485761 - aText.size(), ' ')); // too large
    writeFile(third_factor_internal::storage::agentDirectory() / "0.9.0.0" / "other.json", aText);

    const LogCapture storageLog("CertificateStorage");
    const LogCapture log("ThirdFactor");
    auto store = makeStore();
    EXPECT_EQ(store.readOrCreate(""), 2);
    EXPECT_EQ(readFile(currentFile()), bText);
    EXPECT_EQ(fileMode(currentFile()), 0400U);
    EXPECT_EQ(store.getDefaultDn(), "CN=b");
    EXPECT_EQ(store.getState(), State::Ready);
    const auto certificate = store.getX509Cert();
    ASSERT_TRUE(certificate.has_value());
    EXPECT_EQ(certificate->getCertDer(), b.getCertDer());
    EXPECT_TRUE(storageLog.contains(spdlog::level::info, "Data from previous version 0.1.0.0 was read successfully"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "Certificate has been migrated from a previous version"));
}

TEST_F(ReadOrCreate, RefusesPreviousVersionDataItCannotUse) {
    const X509Certificate key(KeyType::EC);
    const std::vector<std::string> unusable = {
        R"({"state":"auto","dn":"CN=a","cert":""})",
        "not json",
        recordText("unknown", "CN=a", "", key.getPrivateKeyPem()),
        recordText("auto", "CN=a", "", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
        recordText("ready", "CN=a", X509Certificate("CN=other", 1, KeyType::EC).getCertPem(), key.getPrivateKeyPem()),
    };
    for (const auto& text : unusable) {
        writeFile(versionFile("0.1.0.0"), text);
        auto store = makeStore();
        EXPECT_EQ(errorOf([&] { store.readOrCreate(""); }), "3FA storage: Could not migrate, incorrect data") << text;
        EXPECT_FALSE(std::filesystem::exists(currentFile()));
    }
}

TEST_F(ReadOrCreate, TakesOverALegacyCertificateFile) {
    const X509Certificate legacy("CN=legacy", 30, KeyType::EC);
    const auto withoutCertificate = stateDir() / "key-only.pem";
    const auto legacyFile = stateDir() / "legacy.pem";
    writeFile(withoutCertificate, legacy.getPrivateKeyPem());
    writeFile(legacyFile, legacy.getPrivateKeyPem() + legacy.getCertPem());
    deviceProfilePath = legacyFile.string();

    const LogCapture log("ThirdFactor");
    auto store = makeStore();
    EXPECT_EQ(store.readOrCreate(withoutCertificate.string()), 1);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Failed to migrate old DeviceVPN certificate to 3FA: No certificate "
                                                  "found in " +
                                                      withoutCertificate.string()));
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             "The 3FA certificate was migrated from an existing file " + legacyFile.string()));
    EXPECT_EQ(store.getState(), State::Ready);
    EXPECT_TRUE(isGeneratedDn(store.getDefaultDn()));
    const QJsonObject object = currentRecord();
    EXPECT_EQ(object.value("state").toString(), "ready");
    EXPECT_EQ(object.value("cert").toString().toStdString(), legacy.getCertPem());
    EXPECT_EQ(object.value("pkey").toString().toStdString(), legacy.getPrivateKeyPem());
}

TEST_F(ReadOrCreate, UnusableLegacyFilesLeadToANewKey) {
    const TestCa ca;
    const X509Certificate key(KeyType::EC);
    const auto expiredFile = stateDir() / "expired.pem";
    writeFile(expiredFile, key.getPrivateKeyPem() + ca.sign(key.createCSRRequest("CN=old"), clientExtensions, -1));
    deviceProfilePath = expiredFile.string();
    const auto missing = stateDir() / "missing.pem";

    const LogCapture log("ThirdFactor");
    auto store = makeStore();
    EXPECT_EQ(store.readOrCreate(missing.string()), 3);
    EXPECT_TRUE(log.contains(spdlog::level::warn,
                             "Failed to migrate old DeviceVPN certificate to 3FA: File expected: " + missing.string()));
    EXPECT_TRUE(log.mentions("Failed to migrate old DeviceVPN certificate to 3FA: Certificate has expired."));
    EXPECT_EQ(store.getState(), State::Auto);
}

TEST_F(ReadOrCreate, ThisVersionsFileIsRebuiltOrRefused) {
    const X509Certificate key(KeyType::EC);
    const auto directory = currentFile().parent_path();
    {
        // A record the store cannot take is replaced by a new one.
        writeFile(currentFile(), "{}");
        auto store = makeStore();
        EXPECT_EQ(store.readOrCreate(""), 3);
        EXPECT_EQ(currentRecord().value("state").toString(), "auto");
    }
    const std::vector<std::pair<std::string, std::string>> refused = {
        {recordText("auto", "CN=a", "", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
         "Failed to read private key from PEM buffer: "},
        {recordText("ready", "CN=a", X509Certificate("CN=other", 1, KeyType::EC).getCertPem(), key.getPrivateKeyPem()),
         "Certificate does not match private key"},
        {std::string(10485761, ' '),
         "3FA certificate file " + currentFile().string() + " is too large (10485761), max allowed size is 10485760"},
    };
    for (const auto& [text, error] : refused) {
        std::filesystem::remove_all(directory);
        writeFile(currentFile(), text);
        auto store = makeStore();
        EXPECT_TRUE(startsWith(errorOf([&] { store.readOrCreate(""); }), error)) << error;
        EXPECT_EQ(readFile(currentFile()), text);
    }
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(currentFile());
    auto store = makeStore();
    EXPECT_EQ(errorOf([&] { store.readOrCreate(""); }),
              "3FA certificate file " + currentFile().string() + " is not a regular file");
}

// An expired certificate must not keep the service from starting; it is refused where it is used.
TEST_F(ReadOrCreate, ExpiredStoredCertificateStillStarts) {
    const TestCa ca;
    const X509Certificate key(KeyType::EC);
    const std::string expired = ca.sign(key.createCSRRequest("CN=dev"), clientExtensions, -1);
    writeFile(currentFile(), recordText("ready", "CN=dev", expired, key.getPrivateKeyPem()));

    const LogCapture log("ThirdFactor");
    auto store = makeStore();
    EXPECT_EQ(store.readOrCreate(""), 0);
    EXPECT_TRUE(log.mentions("The stored 3FA certificate cannot be used: Certificate has expired."));
    EXPECT_TRUE(log.contains(spdlog::level::info, "3FA initialized. Certificate DN: CN=dev"));
    EXPECT_FALSE(store.getX509Cert().has_value());
    EXPECT_TRUE(log.mentions("Cannot deserialize certificate: Certificate has expired."));
}

} // namespace
