/*
 * A GatewayTest fixture that runs the test gateway, with wireguard-go, inside a network namespace
 * of its own joined to the host by a veth pair. Each tunnel the session orders is built for real,
 * so pings across the tunnel prove it carries traffic. SetUp builds the namespace and link,
 * startWireguardGateway starts the gateway inside them, and buildTunnels wires the session's
 * orders and releases to real tunnels. TearDown frees the notifier, then the tunnel, then the
 * gateway, before deleting the namespace and the veth.
 */
#include "3fa/ThirdFactor.h"
#include "GatewayFixture.h"
#include "Scripts.h"
#include "Wireguard/Wireguard.h"
#include "Wireguard/WireguardStateNotifier.h"

#include <QJsonArray>
#include <QProcess>
#include <QTest>
#include <memory>

namespace gatewaytest {
namespace {

// The gateway in a namespace of its own behind a veth pair (agent 192.168.79.1, gateway 192.168.79.2), with
// wireguard-go; each ordered tunnel is built here for real, as the session builds it.
class TunnelPingTest : public GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        // Stops if the base setup skipped or failed fatally.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Skips before anything is created, so TearDown has nothing to remove (m_gatewayNamespace
        // stays empty).
        if (tavro::test::run("command -v wireguard-go >/dev/null") != 0) {
            GTEST_SKIP() << "wireguard-go is not installed";
        }
        // A unique name keeps concurrent runs from colliding.
        m_gatewayNamespace = tavro::test::uniqueName("tvgwp");
        ASSERT_EQ(tavro::test::run("ip netns add " + m_gatewayNamespace), 0);
        const std::string g = "ip -n " + m_gatewayNamespace + " ";
        ASSERT_EQ(tavro::test::run(g + "link set lo up"), 0);
        // The peer end is created directly inside the gateway namespace.
        ASSERT_EQ(tavro::test::run("ip link add tvveth0 type veth peer name tvveth1 netns " + m_gatewayNamespace), 0);
        ASSERT_EQ(tavro::test::run("ip addr add 192.168.79.1/24 dev tvveth0 && ip link set tvveth0 up"), 0);
        ASSERT_EQ(tavro::test::run(g + "addr add 192.168.79.2/24 dev tvveth1 && " + g + "link set tvveth1 up"), 0);
    }

    void TearDown() override {
        // The notifier was built from the tunnel, so it is reset first.
        m_notifier.reset();
        m_tunnel.reset();
        m_gateway.reset();
        if (!m_gatewayNamespace.empty()) {
            tavro::test::run("ip netns del " + m_gatewayNamespace + " 2>/dev/null");
            tavro::test::run("ip link del tvveth0 2>/dev/null");
        }
        GatewayTest::TearDown();
    }

    void startWireguardGateway(testgateway::GatewayConfig config = {}) {
        config.addresses = {"192.168.79.2"};
        config.wireguard = true;
        config.netns = QString::fromStdString(m_gatewayNamespace);
        // Listening sockets stay in the namespace they were made in.
        tavro::test::NamespaceVisit visit(m_gatewayNamespace);
        ASSERT_TRUE(visit.entered());
        startGateway(config);
    }

    // Each order the engine gives replaces the tunnel, as the session does.
    void buildTunnels(SessionDouble& session) {
        // The old notifier and tunnel are reset before the new tunnel is created. A throw from
        // creation or route parsing is reported to the engine through onTunnelCreationFailed.
        session.onStartWireguard = [this, &session](const QJsonObject& order, const std::string& secret,
                                                    uint32_t endpoint) {
            m_notifier.reset();
            m_tunnel.reset();
            try {
                m_tunnel = wireguard::Wireguard::create(order, secret, endpoint);
                tavro_routes::RouteList routes;
                // Each forward_nets entry is parsed as a subnet into the tunnel's routes.
                for (const auto& net : order.value("forward_nets").toArray()) {
                    routes.push_back(QHostAddress::parseSubnet(net.toString()));
                }
                // A failing ASSERT here returns only from the lambda.
                ASSERT_TRUE(m_tunnel->setRoutes(routes));
            } catch (const std::exception& e) {
                session.engine().onTunnelCreationFailed(e.what());
                return;
            }
            m_notifier =
                std::make_unique<wireguard::WireguardStateNotifier>(m_tunnel, nullptr, std::chrono::milliseconds(100));
            // up completes the engine's WireGuard step; down reports an error.
            QObject::connect(m_notifier.get(), &wireguard::WireguardStateNotifier::up, &session.engine(),
                             &NGFWAuthorization::onWireguardCompleted);
            QObject::connect(m_notifier.get(), &wireguard::WireguardStateNotifier::down, &session.engine(),
                             &NGFWAuthorization::onWireguardError);
        };
        // The session is the context object, so this connection ends when the session is
        // destroyed.
        QObject::connect(&session.engine(), &NGFWAuthorization::deleteWireguard, &session, [this] {
            m_notifier.reset();
            m_tunnel.reset();
        });
    }

    // A ping to the gateway's tunnel address that is answered within the deadline: empty, else what ping said.
    // The event loop runs meanwhile, so that the engine goes on with what the gateway sends.
    static std::string pingFails(int deadlineSeconds) {
        QProcess ping;
        ping.start("ping", {"-c", "1", "-i", "0.2", "-W", "1", "-w", QString::number(deadlineSeconds),
                            testgateway::WireguardPeer::address});
        // Allows the ping deadline plus 5 s; ping exits 0 once a reply has arrived.
        if (!QTest::qWaitFor([&] { return ping.state() == QProcess::NotRunning; }, (deadlineSeconds + 5) * 1000)) {
            return "ping did not end";
        }
        return ping.exitCode() == 0 ? std::string() : ping.readAllStandardOutput().toStdString();
    }

    std::string m_gatewayNamespace;
    std::shared_ptr<wireguard::Wireguard> m_tunnel;
    std::unique_ptr<wireguard::WireguardStateNotifier> m_notifier;
};

TEST_F(TunnelPingTest, OrderedTunnelCarriesAPingToWireguardGo) {
    makeStoreReady();
    startWireguardGateway();
    SessionDouble session({"192.168.79.2"});
    buildTunnels(session);
    session.engine().initPasswordAuthorization("alice", "secret");
    session.start();
    ASSERT_TRUE(session.waitFor("dataPlaneCompleted")) << session.dump() << transcriptText().toStdString();
    // The single authorization adds exactly one WireGuard peer on the gateway.
    ASSERT_EQ(events("peer_added").size(), 1U);

    QProcess ping;
    ping.start("ping", {"-c", "2", "-i", "0.2", "-W", "2", testgateway::WireguardPeer::address});
    ASSERT_TRUE(ping.waitForFinished(15000));
    EXPECT_EQ(ping.exitCode(), 0) << ping.readAllStandardOutput().toStdString();

    // Releasing the engine tells the gateway, which drops the peer.
    session.deleteEngine();
    // The tunnel is released the way the deleteWireguard handler does it, before waiting for the
    // gateway to remove the peer.
    m_notifier.reset();
    m_tunnel.reset();
    ASSERT_TRUE(waitForEvent("peer_removed")) << transcriptText().toStdString();
    EXPECT_FALSE(events("unauthorize").empty());
    m_gateway.reset();
}

// A gateway that enrols the device after authorizing it and then authorizes it anew gets a new key and gives the
// same order for it: the tunnel is built again with the new key and carries traffic at once.
TEST_F(TunnelPingTest, TheSameOrderForANewKeyBuildsTheTunnelAgain) {
    // The Auto third-factor state lets the gateway's third_factor step re-enrol the device.
    setStoreState(static_cast<int>(third_factor::State::Auto));
    testgateway::GatewayConfig config;
    // keep_address makes the second tunnel order reuse the same tunnel address.
    const QJsonObject tunnel{{"tunnel", QJsonObject{{"keep_address", true}}}};
    config.steps = scripts::opening();
    for (const QJsonObject& step :
         {scripts::send(scripts::authorized("agent_udp")), tunnel, QJsonObject{{"third_factor", QJsonObject()}},
          scripts::send(scripts::authorized("agent_udp")), tunnel}) {
        config.steps.append(step);
    }
    startWireguardGateway(config);
    SessionDouble session({"192.168.79.2"});
    buildTunnels(session);
    session.engine().initPasswordAuthorization("alice", "secret");
    session.start();
    ASSERT_TRUE(session.waitFor("dataPlaneCompleted")) << session.dump() << transcriptText().toStdString();
    EXPECT_EQ(pingFails(10), "");

    ASSERT_TRUE(waitForEvent("proof")) << transcriptText().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return events("peer_added").size() == 2; }, 20000))
        << transcriptText().toStdString();
    ASSERT_EQ(events("peer_added").size(), 2U) << transcriptText().toStdString();
    // Collects every outbound tunnel_wg message; the two must be identical while the peers' public
    // keys differ.
    const std::vector<QJsonObject> orders = [&] {
        std::vector<QJsonObject> found;
        for (const QJsonObject& frame : events("frame")) {
            if (frame.value("dir") == "out" && frame.value("message").toObject().value("type") == "tunnel_wg") {
                found.push_back(frame.value("message").toObject());
            }
        }
        return found;
    }();
    ASSERT_EQ(orders.size(), 2U) << transcriptText().toStdString();
    EXPECT_EQ(orders[0], orders[1]);
    EXPECT_NE(events("peer_added")[0].value("public_key"), events("peer_added")[1].value("public_key"));
    // A second startWireguard shows the tunnel was rebuilt for the same order, and the ping must
    // pass within 5 s.
    EXPECT_TRUE(QTest::qWaitFor([&] { return session.count("startWireguard") == 2; }, 5000)) << session.dump();
    EXPECT_EQ(pingFails(5), "") << session.dump();
    EXPECT_TRUE(events("violation").empty()) << transcriptText().toStdString();
}

} // namespace
} // namespace gatewaytest
