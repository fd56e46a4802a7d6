/*
 * Drives WindowsSSOAuthorization against one KDC shared by the whole suite, which is started once
 * and given the user's ticket by kinit. The tests check the generated token by hand and through
 * acceptToken with the service keytab, and check the reported profile. Tests that change
 * KRB5_CONFIG or KRB5CCNAME put the previous value back before they end.
 */
#include "GssAcceptor.h"
#include "ThrowAwayKdc.h"
#include "Windows/WindowsSSOAuthorization.h"

#include <QByteArray>
#include <gtest/gtest.h>

namespace {

using tavro::test::ThrowAwayKdc;

class KerberosSso : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kdc = std::make_unique<ThrowAwayKdc>();
        ASSERT_TRUE(kdc->started()) << kdc->failure();
        ASSERT_TRUE(kdc->kinit()) << kdc->failure();
    }
    static void TearDownTestSuite() { kdc.reset(); }

    static std::unique_ptr<ThrowAwayKdc> kdc;
    std::string token;
    std::string error;
};

// A static member, so SetUpTestSuite and TearDownTestSuite keep one KDC for every test of the
// suite.
std::unique_ptr<ThrowAwayKdc> KerberosSso::kdc;

TEST_F(KerberosSso, TokenIsTheUsersRequestToTheGatewayService) {
    WindowsSSOAuthorization authorization;
    ASSERT_EQ(authorization.genToken(ThrowAwayKdc::serviceHost, "", token, error), 1) << error;
    EXPECT_EQ(error, "");
    const QByteArray bytes =
        QByteArray::fromBase64(QByteArray::fromStdString(token), QByteArray::AbortOnBase64DecodingErrors);
    ASSERT_FALSE(bytes.isEmpty());
    // Re-encoding must give back the same text, so the token is canonical base64 with no stray
    // characters.
    EXPECT_EQ(bytes.toBase64().toStdString(), token);
    // The GSS-API initial context token of the Kerberos mechanism: its tag, then the mechanism's OID, then the
    // token id of an AP-REQ.
    const QByteArray krb5Oid = QByteArray::fromHex("06092a864886f712010202");
    ASSERT_EQ(static_cast<unsigned char>(bytes[0]), 0x60);
    const qsizetype oid = bytes.indexOf(krb5Oid);
    // The offset must be greater than zero because byte 0 is the tag.
    ASSERT_GT(oid, 0);
    EXPECT_EQ(bytes.mid(oid + krb5Oid.size(), 2), QByteArray::fromHex("0100"));

    const auto accepted = tavro::test::acceptToken(kdc->keytab(), bytes);
    EXPECT_EQ(accepted.failure, "");
    EXPECT_TRUE(accepted.complete);
    EXPECT_EQ(accepted.client, std::string(ThrowAwayKdc::user) + "@" + ThrowAwayKdc::realm);
}

TEST_F(KerberosSso, UnknownServicePrincipalFails) {
    WindowsSSOAuthorization authorization;
    EXPECT_EQ(authorization.genToken("unknown.tavro.test", "", token, error), -1);
    EXPECT_EQ(error, "InitializeSecurityContextW failed");
    EXPECT_EQ(token, "");
    error.clear();
    // After a failed call, the same object refuses even the valid host, so a failure cannot be
    // recovered on that instance.
    EXPECT_EQ(authorization.genToken(ThrowAwayKdc::serviceHost, "", token, error), -1);
    EXPECT_EQ(error, "Invalid SSO authorization state - impossible to generate token");
}

TEST_F(KerberosSso, ActiveProfileIsTheTicketsUserAndRealm) {
    std::string login;
    std::string domain;
    ASSERT_TRUE(WindowsSSOAuthorization().getActiveSSOProfile(login, domain));
    EXPECT_EQ(login, ThrowAwayKdc::user);
    EXPECT_EQ(domain, ThrowAwayKdc::realm);
}

TEST_F(KerberosSso, NoRealmNoProfile) {
    const QByteArray previous = qgetenv("KRB5_CONFIG");
    // A configuration with no default_realm and with DNS lookups off, so no realm can be found.
    qputenv("KRB5_CONFIG", kdc->writeConfig("norealm.conf", "[libdefaults]\n    dns_lookup_realm = false\n"
                                                            "    dns_lookup_kdc = false\n")
                               .c_str());
    std::string login = "untouched";
    std::string domain = "untouched";
    EXPECT_FALSE(WindowsSSOAuthorization().getActiveSSOProfile(login, domain));
    qputenv("KRB5_CONFIG", previous);
    EXPECT_EQ(login, "untouched");
    EXPECT_EQ(domain, "untouched");
}

TEST_F(KerberosSso, WithoutTicketsThereIsNoToken) {
    const QByteArray previous = qgetenv("KRB5CCNAME");
    // A cache path inside a folder that does not exist, so there are no credentials to find.
    qputenv("KRB5CCNAME", "FILE:/nonexistent/tavro-ccache");
    std::string login;
    std::string domain;
    EXPECT_FALSE(WindowsSSOAuthorization().getActiveSSOProfile(login, domain));
    WindowsSSOAuthorization authorization;
    const int result = authorization.genToken(ThrowAwayKdc::serviceHost, "", token, error);
    qputenv("KRB5CCNAME", previous);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, "AcquireCredentialsHandle failed");
}

} // namespace
