#pragma once

#include "GatewayFixture.h"
#include "ServiceCore/ClientConnection.h"
#include "TtlCounter.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStringList>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace sessiontest {

// The sessions' delays shortened; the engine's as in the engine tests.
GatewayTimings sessionTimings();

// A client on a real local socket and the service's ClientConnection for it: what the session sends arrives here
// as the client would read it.
class ClientPair {
public:
    ClientPair();
    ~ClientPair();

    ClientConnection& connection() { return *m_connection; }
    void send(const QJsonObject& message);

    // Every message read so far, in order.
    const std::vector<QJsonObject>& received() const { return m_received; }
    // When each message arrived, in ms since the pair was made.
    const std::vector<qint64>& receivedAt() const { return m_receivedAt; }
    // The states (message 26) read so far, as "state|text".
    QStringList states() const;
    // Waits (bounded) for a message 26 with the state; true when one arrived after `from` messages.
    bool waitForState(int state, int timeoutMs = 20000, size_t from = 0) const;
    bool waitForType(int type, int timeoutMs = 20000, size_t from = 0) const;
    int countType(int type, size_t from = 0) const;
    // Waits (bounded) until the last state read is "state|text".
    bool waitForLastState(const QString& stateAndText, int timeoutMs = 5000) const;

private:
    QLocalServer m_server;
    std::unique_ptr<QLocalSocket> m_client;
    std::unique_ptr<ClientConnection> m_connection;
    std::vector<QJsonObject> m_received;
    std::vector<qint64> m_receivedAt;
    QElapsedTimer m_clock;
    QByteArray m_buffer;
};

// The gateway in a namespace of its own behind a veth pair, running wireguard-go, so that an ordered tunnel comes
// up for real. Skips (returns false) without wireguard-go.
class TunnelGatewayTest : public gatewaytest::GatewayTest {
protected:
    static constexpr const char* gatewayAddress = "192.168.81.2";
    void TearDown() override;
    bool startTunnelGateway(testgateway::GatewayConfig config = {});
    std::string m_gatewayNamespace;
};

// DNS SRV records for the names "one.corp.test" (one target) and "two.corp.test" (two, the lighter weight first),
// for a LoopbackDns. The targets are the gateway test's own addresses, so that no other lookup is needed.
QStringList gatewaySrvRecords();

// The moves between gateway hosts when every host fails at once: two per try of a host (its old port, then the
// next host), the first round without a pause while each host's budget lasts (the second host once more on the
// way in), every later move after the pacing delay.
constexpr size_t firstRoundMoves(size_t hosts) {
    return 2 * hosts * (TtlCounter::hostBudget + 1);
}
// Checks that the moves after the first round are paced: n moves span at least n - 1 delays (a timer may fire a
// little early).
void expectPacedMoves(const std::vector<qint64>& times, size_t firstRound, std::chrono::milliseconds delay);

// true when a link of that name exists in this namespace.
bool linkExists(const std::string& name);

} // namespace sessiontest
