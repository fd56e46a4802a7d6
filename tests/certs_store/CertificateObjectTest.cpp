#include "3fa/CertificateObject.h"
#include "ErrorText.h"
#include "LogCapture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace certs_test;
using tavro::test::LogCapture;
using third_factor_internal::CertificateObject;
using State = CertificateObject::State;

namespace {

TEST(CertificateObject, WritesOneCompactObjectAndReadsItBack) {
    CertificateObject record;
    record.setState(State::Manual);
    record.setDn("CN=h\xC3\xA9-1");
    record.setCertPem("-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n");
    record.setPrivKeyPem("-----BEGIN PRIVATE KEY-----\nAA==\n-----END PRIVATE KEY-----\n");
    const std::string text = record.toJsonString();
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text));
    EXPECT_EQ(document.toJson(QJsonDocument::Compact).toStdString(), text);
    const QJsonObject object = document.object();
    EXPECT_EQ(object.keys(), (QStringList{"cert", "dn", "pkey", "state"}));
    EXPECT_EQ(object.value("state").toString(), "manual");

    CertificateObject copy;
    ASSERT_TRUE(copy.fromJsonString(text));
    EXPECT_EQ(copy.state(), State::Manual);
    EXPECT_EQ(copy.dn(), record.dn());
    EXPECT_EQ(copy.certPem(), record.certPem());
    EXPECT_EQ(copy.privKeyPem(), record.privKeyPem());
    EXPECT_EQ(copy.toJsonString(), text);

    EXPECT_EQ(errorOf([&] { record.setDn(""); }), "Empty DN is not allowed");
}

TEST(CertificateObject, RefusesIncompleteRecordsAndStaysCleared) {
    const auto record = [](const char* state, const char* dn, const char* cert, const char* pkey) {
        return QJsonDocument(QJsonObject{{"state", state}, {"dn", dn}, {"cert", cert}, {"pkey", pkey}})
            .toJson(QJsonDocument::Compact)
            .toStdString();
    };
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"", "fromJsonString: empty data"},
        {"not json", "fromJsonString: JSON is empty or incorrect"},
        {"{}", "fromJsonString: JSON is empty or incorrect"},
        {"[1]", "fromJsonString: JSON is empty or incorrect"},
        {record("unknown", "CN=a", "", "k"), "fromJsonString: unexpected state was parsed"},
        {record("Ready", "CN=a", "", "k"), "fromJsonString: unexpected state was parsed"},
        {record("ready", "", "", "k"), "fromJsonString: empty DN is not allowed"},
        {record("ready", "CN=a", "c", ""), "fromJsonString: empty private key is not allowed"},
        {R"({"state":"auto","dn":5,"cert":"","pkey":"k"})", "fromJsonString: empty DN is not allowed"},
    };
    for (const auto& [text, warning] : refused) {
        const LogCapture log("CertificateObject");
        CertificateObject object;
        ASSERT_TRUE(object.fromJsonString(record("auto", "CN=x", "c", "k")));
        EXPECT_FALSE(object.fromJsonString(text)) << text;
        EXPECT_TRUE(log.contains(spdlog::level::warn, warning)) << text;
        EXPECT_EQ(object.state(), State::Unknown);
        EXPECT_EQ(object.dn(), "");
        EXPECT_EQ(object.certPem(), "");
        EXPECT_EQ(object.privKeyPem(), "");
    }

    const LogCapture log("CertificateObject");
    CertificateObject object;
    EXPECT_TRUE(object.fromJsonString(record("auto", "CN=x", "", "k")));
    EXPECT_TRUE(log.contains(spdlog::level::info, "fromJsonString: empty certificate"));
}

} // namespace
