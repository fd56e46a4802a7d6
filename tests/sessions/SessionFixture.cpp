/*
 * Test helpers for the session tests. ClientPair connects a local socket to an in-process local
 * server, hands the server side to a ClientConnection, and parses the newline-delimited JSON it
 * receives into an ordered list with arrival times. Its query and wait methods rescan that list.
 * TunnelGatewayTest builds a network namespace and a veth pair, starts the gateway inside the
 * namespace, and removes both after the base teardown. The free functions supply shortened
 * timings, SRV records, a pacing check and a link lookup.
 */
#include "SessionFixture.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

namespace sessiontest {

GatewayTimings sessionTimings() {
    // Starts from the engine's fast timings and shortens only the session delays. A zero
    // attemptInterval lets attempts follow each other without a pause.
    GatewayTimings timings = gatewaytest::fastTimings();
    timings.hostMoveDelay = std::chrono::milliseconds(200);
    timings.deviceRetryFirst = std::chrono::milliseconds(50);
    timings.deviceRetryMax = std::chrono::milliseconds(1600);
    timings.deviceStartDelay = std::chrono::milliseconds(300);
    timings.terminalRestart = std::chrono::milliseconds(400);
    timings.notifierTick = std::chrono::milliseconds(100);
    timings.attemptInterval = std::chrono::milliseconds(0);
    return timings;
}

ClientPair::ClientPair() {
    // The clock starts first so that every receivedAt value counts from construction.
    m_clock.start();
    const QString name = QString::fromStdString(tavro::test::uniqueName("tvsess"));
    // Clears a leftover socket of the same name so that listen does not fail.
    QLocalServer::removeServer(name);
    EXPECT_TRUE(m_server.listen(name)) << m_server.errorString().toStdString();
    m_client = std::make_unique<QLocalSocket>();
    m_client->connectToServer(name);
    EXPECT_TRUE(m_client->waitForConnected(5000));
    // nextPendingConnection returns a connection only after the server has seen it, so this waits
    // for the pending connection first.
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_server.hasPendingConnections(); }, 5000));
    m_connection = std::make_unique<ClientConnection>(m_server.nextPendingConnection(), nullptr);
    // Reads may split a message or join several. The buffer keeps a partial line until its newline
    // arrives, so "{a}\n{b" yields one message and keeps "{b". A line that is not a JSON object is
    // stored as an empty object.
    QObject::connect(m_client.get(), &QLocalSocket::readyRead, [this] {
        m_buffer += m_client->readAll();
        qsizetype end = 0;
        while ((end = m_buffer.indexOf('\n')) >= 0) {
            const QByteArray line = m_buffer.left(end);
            m_buffer.remove(0, end + 1);
            m_received.push_back(QJsonDocument::fromJson(line).object());
            m_receivedAt.push_back(m_clock.elapsed());
        }
    });
}

ClientPair::~ClientPair() {
    // Drops every signal connection first, so the readyRead handler cannot run on a half-destroyed
    // pair; the connection is then released before the client socket.
    m_client->disconnect();
    m_connection.reset();
    m_client.reset();
}

void ClientPair::send(const QJsonObject& message) {
    // One compact JSON object per line, matching what the readyRead parser expects; flush writes
    // it without waiting for the event loop.
    m_client->write(QJsonDocument(message).toJson(QJsonDocument::Compact) + "\n");
    m_client->flush();
}

QStringList ClientPair::states() const {
    QStringList list;
    for (const auto& message : m_received) {
        if (message.value("message_type").toInt() == 26) {
            // For example, state 5 with the text "x" becomes "5|x".
            list << QString("%1|%2").arg(message.value("state").toInt()).arg(message.value("message").toString());
        }
    }
    return list;
}

bool ClientPair::waitForState(int state, int timeoutMs, size_t from) const {
    // qWaitFor processes events between polls, so new messages arrive while it waits. Messages
    // before `from` are never counted.
    return QTest::qWaitFor(
        [&] {
            for (size_t i = from; i < m_received.size(); ++i) {
                if (m_received[i].value("message_type").toInt() == 26 &&
                    m_received[i].value("state").toInt() == state) {
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
}

int ClientPair::countType(int type, size_t from) const {
    int count = 0;
    for (size_t i = from; i < m_received.size(); ++i) {
        count += m_received[i].value("message_type").toInt() == type ? 1 : 0;
    }
    return count;
}

bool ClientPair::waitForType(int type, int timeoutMs, size_t from) const {
    return QTest::qWaitFor([&] { return countType(type, from) > 0; }, timeoutMs);
}

bool ClientPair::waitForLastState(const QString& stateAndText, int timeoutMs) const {
    return QTest::qWaitFor(
        [&] {
            const QStringList list = states();
            return !list.isEmpty() && list.last() == stateAndText;
        },
        timeoutMs);
}

bool TunnelGatewayTest::startTunnelGateway(testgateway::GatewayConfig config) {
    // Returns false before creating anything when wireguard-go is not on the PATH. Failed setup
    // commands are recorded but do not stop the test.
    if (tavro::test::run("command -v wireguard-go >/dev/null") != 0) {
        return false;
    }
    m_gatewayNamespace = tavro::test::uniqueName("tvsgw");
    EXPECT_EQ(tavro::test::run("ip netns add " + m_gatewayNamespace), 0);
    const std::string g = "ip -n " + m_gatewayNamespace + " ";
    EXPECT_EQ(tavro::test::run(g + "link set lo up"), 0);
    EXPECT_EQ(tavro::test::run("ip link add tvsveth0 type veth peer name tvsveth1 netns " + m_gatewayNamespace), 0);
    EXPECT_EQ(tavro::test::run("ip addr add 192.168.81.1/24 dev tvsveth0 && ip link set tvsveth0 up"), 0);
    EXPECT_EQ(tavro::test::run(g + "addr add " + gatewayAddress + "/24 dev tvsveth1 && " + g + "link set tvsveth1 up"),
              0);
    config.addresses = {gatewayAddress};
    config.wireguard = true;
    config.netns = QString::fromStdString(m_gatewayNamespace);
    // startGateway is called while the visit is held.
    tavro::test::NamespaceVisit visit(m_gatewayNamespace);
    EXPECT_TRUE(visit.entered());
    startGateway(config);
    return true;
}

void TunnelGatewayTest::TearDown() {
    // The gateway is stopped before its namespace goes. Errors are silenced because setup may have
    // stopped partway.
    gatewaytest::GatewayTest::TearDown();
    if (!m_gatewayNamespace.empty()) {
        tavro::test::run("ip netns del " + m_gatewayNamespace + " 2>/dev/null");
        tavro::test::run("ip link del tvsveth0 2>/dev/null");
    }
}

QStringList gatewaySrvRecords() {
    const QString a = gatewaytest::GatewayTest::hostA;
    const QString b = gatewaytest::GatewayTest::hostB;
    return {"--srv-host=_tavro-client._tcp.one.corp.test," + a + ",443,0,10",
            "--srv-host=_tavro-client._tcp.two.corp.test," + a + ",443,0,10",
            "--srv-host=_tavro-client._tcp.two.corp.test," + b + ",443,0,20"};
}

void expectPacedMoves(const std::vector<qint64>& times, size_t firstRound, std::chrono::milliseconds delay) {
    ASSERT_GT(times.size(), firstRound + 1);
    const auto later = static_cast<qint64>(times.size() - firstRound);
    const qint64 span = times.back() - times[firstRound];
    // Allows 10% slack for early timers. For example, 8 times, firstRound 3 and a 200 ms delay
    // give later 5, so the span from times[3] to times[7] must be at least 4*200*9/10 = 720 ms.
    EXPECT_LE((later - 1) * delay.count() * 9 / 10, span) << later << " moves in " << span << " ms";
}

bool linkExists(const std::string& name) {
    return tavro::test::run("ip link show " + name + " >/dev/null 2>&1") == 0;
}

} // namespace sessiontest
