/*
 * Checks that getActiveSSOProfile reports the cached user and realm only when the realm's KDCs can
 * be found through DNS SRV records served by a LoopbackDns. The fixture writes a Kerberos
 * configuration and a credential cache for each realm, and restores KRB5_CONFIG and KRB5CCNAME
 * after each test.
 */
#include "LoopbackDns.h"
#include "Windows/WindowsSSOAuthorization.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <krb5.h>

namespace {

using tavro::test::LoopbackDns;

// A realm that the Kerberos configuration names without its KDCs, and a credential cache of one of its users.
class KdcDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        savedConfig = qgetenv("KRB5_CONFIG");
        savedCache = qgetenv("KRB5CCNAME");
    }
    void TearDown() override {
        qputenv("KRB5_CONFIG", savedConfig);
        qputenv("KRB5CCNAME", savedCache);
    }

    // Each call truncates the same krb5.conf and reinitializes the same cache, so a second logon
    // replaces the first realm; the cache holds only the principal bob@realm and no tickets.
    void logon(const std::string& realm) {
        const QString conf = dir.filePath("krb5.conf");
        QFile file(conf);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray::fromStdString("[libdefaults]\n    default_realm = " + realm +
                                             "\n    dns_lookup_realm = false\n"));
        file.close();
        qputenv("KRB5_CONFIG", conf.toLocal8Bit());
        const std::string cache = "FILE:" + dir.filePath("ccache").toStdString();
        qputenv("KRB5CCNAME", QByteArray::fromStdString(cache));
        krb5_context context = nullptr;
        ASSERT_EQ(krb5_init_context(&context), 0);
        krb5_ccache ccache = nullptr;
        krb5_principal principal = nullptr;
        ASSERT_EQ(krb5_cc_resolve(context, cache.c_str(), &ccache), 0);
        ASSERT_EQ(krb5_parse_name(context, ("bob@" + realm).c_str(), &principal), 0);
        EXPECT_EQ(krb5_cc_initialize(context, ccache, principal), 0);
        krb5_free_principal(context, principal);
        krb5_cc_close(context, ccache);
        krb5_free_context(context);
    }

    QTemporaryDir dir;
    QByteArray savedConfig;
    QByteArray savedCache;
};

TEST_F(KdcDiscovery, KdcsAnnouncedInDns) {
    // Only SRV.TEST gets a Kerberos SRV record; NOSRV.TEST falls under .test, whose unknown names
    // the server answers as not existing.
    const LoopbackDns dns({"--srv-host=_kerberos._udp.SRV.TEST,kdc.srv.test,88"});
    ASSERT_TRUE(dns.started()) << dns.failure();

    logon("SRV.TEST");
    std::string login;
    std::string domain;
    EXPECT_TRUE(WindowsSSOAuthorization().getActiveSSOProfile(login, domain));
    EXPECT_EQ(login, "bob");
    EXPECT_EQ(domain, "SRV.TEST");

    logon("NOSRV.TEST");
    // Preset so that the check below proves a failed lookup leaves the output alone.
    login = "untouched";
    EXPECT_FALSE(WindowsSSOAuthorization().getActiveSSOProfile(login, domain));
    EXPECT_EQ(login, "untouched");
}

} // namespace
