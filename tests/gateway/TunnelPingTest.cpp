#include "GatewayFixture.h"
#include "Wireguard/Wireguard.h"
#include "Wireguard/WireguardStateNotifier.h"

#include <QJsonArray>
#include <QProcess>
#include <QTest>
#include <memory>

namespace gatewaytest {
namespace {

// The gateway in a namespace of its own behind a veth pair, with wireguard-go; the ordered tunnel is built here and
// carries a ping to the gateway's tunnel address.
TEST_F(GatewayTest, OrderedTunnelCarriesAPingToWireguardGo) {
    if (tavro::test::run("command -v wireguard-go >/dev/null") != 0) {
        GTEST_SKIP() << "wireguard-go is not installed";
    }
    makeStoreReady();
    const std::string gatewayNamespace = tavro::test::uniqueName("tvgwp");
    ASSERT_EQ(tavro::test::run("ip netns add " + gatewayNamespace), 0);
    struct Cleanup {
        std::string name;
        ~Cleanup() {
            tavro::test::run("ip netns del " + name + " 2>/dev/null");
            tavro::test::run("ip link del tvveth0 2>/dev/null");
        }
    } cleanup{gatewayNamespace};
    const std::string g = "ip -n " + gatewayNamespace + " ";
    ASSERT_EQ(tavro::test::run(g + "link set lo up"), 0);
    ASSERT_EQ(tavro::test::run("ip link add tvveth0 type veth peer name tvveth1 netns " + gatewayNamespace), 0);
    ASSERT_EQ(tavro::test::run("ip addr add 192.168.79.1/24 dev tvveth0 && ip link set tvveth0 up"), 0);
    ASSERT_EQ(tavro::test::run(g + "addr add 192.168.79.2/24 dev tvveth1 && " + g + "link set tvveth1 up"), 0);

    testgateway::GatewayConfig config;
    config.addresses = {"192.168.79.2"};
    config.wireguard = true;
    config.netns = QString::fromStdString(gatewayNamespace);
    {
        // Listening sockets stay in the namespace they were made in.
        tavro::test::NamespaceVisit visit(gatewayNamespace);
        ASSERT_TRUE(visit.entered());
        startGateway(config);
    }

    std::shared_ptr<wireguard::Wireguard> tunnel;
    std::unique_ptr<wireguard::WireguardStateNotifier> notifier;
    SessionDouble session({"192.168.79.2"});
    session.onStartWireguard = [&](const QJsonObject& order, const std::string& secret, uint32_t endpoint) {
        notifier.reset();
        tunnel.reset();
        try {
            tunnel = wireguard::Wireguard::create(order, secret, endpoint);
            tavro_routes::RouteList routes;
            for (const auto& net : order.value("forward_nets").toArray()) {
                routes.push_back(QHostAddress::parseSubnet(net.toString()));
            }
            ASSERT_TRUE(tunnel->setRoutes(routes));
        } catch (const std::exception& e) {
            session.engine().onTunnelCreationFailed(e.what());
            return;
        }
        notifier = std::make_unique<wireguard::WireguardStateNotifier>(tunnel, nullptr, std::chrono::milliseconds(100));
        QObject::connect(notifier.get(), &wireguard::WireguardStateNotifier::up, &session.engine(),
                         &NGFWAuthorization::onWireguardCompleted);
        QObject::connect(notifier.get(), &wireguard::WireguardStateNotifier::down, &session.engine(),
                         &NGFWAuthorization::onWireguardError);
    };
    QObject::connect(&session.engine(), &NGFWAuthorization::deleteWireguard, &session, [&] {
        notifier.reset();
        tunnel.reset();
    });
    session.engine().initPasswordAuthorization("alice", "secret");
    session.start();
    ASSERT_TRUE(session.waitFor("dataPlaneCompleted")) << session.dump() << transcriptText().toStdString();
    ASSERT_EQ(events("peer_added").size(), 1U);

    QProcess ping;
    ping.start("ping", {"-c", "2", "-i", "0.2", "-W", "2", testgateway::WireguardPeer::address});
    ASSERT_TRUE(ping.waitForFinished(15000));
    EXPECT_EQ(ping.exitCode(), 0) << ping.readAllStandardOutput().toStdString();

    // Releasing the engine tells the gateway, which drops the peer.
    session.deleteEngine();
    notifier.reset();
    tunnel.reset();
    ASSERT_TRUE(waitForEvent("peer_removed")) << transcriptText().toStdString();
    EXPECT_FALSE(events("unauthorize").empty());
    m_gateway.reset();
}

} // namespace
} // namespace gatewaytest
