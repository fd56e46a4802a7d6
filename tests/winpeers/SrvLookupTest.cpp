/*
 * Runs the state tool's srv-hosts command inside a DnsNamespace whose resolver is set up by
 * config(). It checks the host order the tool prints, the warnings it logs, and the queries the
 * resolver saw. The namespace is built once for the whole suite and deleted after it, and each
 * test first checks that it is valid. The query log is shared by all tests, so srvQueries counts
 * questions for one name only, and the literal-address test compares the log's size before and
 * after.
 */
#include "StateSeed.h"
#include "SystemFixtures.h"

#include <gtest/gtest.h>

namespace {

using tavro::test::DnsNamespace;

QStringList config() {
    QStringList lines = {
        // Authoritative for the test domain: unknown names are NXDOMAIN.
        "local=/test/",
        "srv-host=_tavro-client._tcp.multi.test,gw-c.multi.test,443,20,0",
        "srv-host=_tavro-client._tcp.multi.test,gw-b.multi.test,443,10,50",
        "srv-host=_tavro-client._tcp.multi.test,gw-a.multi.test,14765,10,5",
        "host-record=_tavro-client._tcp.aonly.test,10.1.2.3",
        // No target: the service is not offered there (the answer's target is ".").
        "srv-host=_tavro-client._tcp.dot.test",
    };
    // 40 records with priorities 0 to 39 and zero-padded two-digit names make an answer too large
    // for one datagram.
    for (int i = 0; i < 40; ++i) {
        lines += QStringLiteral("srv-host=_tavro-client._tcp.big.test,gateway-number-%1.big.test,443,%2,1")
                     .arg(i, 2, 10, QChar('0'))
                     .arg(i);
    }
    return lines;
}

class SrvLookup : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dns = new DnsNamespace(config()); }
    static void TearDownTestSuite() {
        delete dns;
        dns = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(dns->valid()); }

    // The gateway hosts as the service's lookup orders them, run inside the namespace.
    QStringList hosts(const QString& address, QByteArray* log = nullptr) {
        const auto result = dns->exec(QString::fromStdString(tavro::test::stateToolPath()), {"srv-hosts", address});
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        if (log != nullptr) {
            *log = result.err;
        }
        // stdout holds one host per line; empty lines are skipped.
        return QString::fromUtf8(result.out).split('\n', Qt::SkipEmptyParts);
    }
    int srvQueries(const QString& name) const {
        int count = 0;
        for (const auto& line : dns->queryLog()) {
            // The trailing space stops a longer name that shares this prefix from being counted.
            count += line.contains("query[SRV] " + name + " ") ? 1 : 0;
        }
        return count;
    }

    static DnsNamespace* dns;
};

DnsNamespace* SrvLookup::dns = nullptr;

TEST_F(SrvLookup, PrioritiesThenWeights) {
    EXPECT_EQ(hosts("multi.test"), (QStringList{"gw-a.multi.test", "gw-b.multi.test", "gw-c.multi.test"}));
    // One query means the answer came in a single datagram, with no retry.
    EXPECT_EQ(srvQueries("_tavro-client._tcp.multi.test"), 1);
}

TEST_F(SrvLookup, FailedLookupsFallBackToTheAddress) {
    struct Case {
        QString address;
        QByteArray warning;
    };
    // Each failure makes the address itself the only host, with a warning: a name that does not
    // exist (9003), a name with only an address record (9501), and an SRV record whose target is
    // '.'.
    const std::vector<Case> cases = {
        {"nx.test", "[SrvResolverHelper]: Error getting srv dns. Win Error = 9003: DNS name does not exist."},
        {"aonly.test", "[SrvResolverHelper]: Error getting srv dns. Win Error = 9501: No records found for given DNS"},
        {"dot.test", "[SrvResolverHelper]: Empty SRV list obtained for service '_tavro-client._tcp.dot.test'"},
    };
    for (const auto& c : cases) {
        QByteArray log;
        EXPECT_EQ(hosts(c.address, &log), QStringList{c.address});
        EXPECT_TRUE(log.contains(c.warning)) << log.toStdString();
        // The stderr must start with W[, the prefix of a warning line.
        EXPECT_TRUE(log.startsWith("W[")) << log.toStdString();
    }
}

TEST_F(SrvLookup, LargeAnswerComesOverTcp) {
    const QStringList list = hosts("big.test");
    ASSERT_EQ(list.size(), 40);
    // Priorities 0..39 in order.
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(list[i], QStringLiteral("gateway-number-%1.big.test").arg(i, 2, 10, QChar('0')));
    }
    // The datagram answer was truncated, so the same question came again over TCP.
    EXPECT_EQ(srvQueries("_tavro-client._tcp.big.test"), 2);
}

TEST_F(SrvLookup, IpLiteralCausesNoQuery) {
    // An unchanged log size shows that no question was sent for the IP literal.
    const int before = dns->queryLog().size();
    QByteArray log;
    EXPECT_EQ(hosts("10.0.0.1", &log), QStringList{"10.0.0.1"});
    EXPECT_TRUE(log.contains("Host is valid ip, no need to resolve srv: 10.0.0.1"));
    EXPECT_EQ(dns->queryLog().size(), before);
}

} // namespace
