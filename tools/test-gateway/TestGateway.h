#pragma once

#include "DownloadResponder.h"
#include "ThrowAwayCa.h"
#include "WireguardPeer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QSslConfiguration>
#include <QSslServer>
#include <QStringList>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace testgateway {

class GatewayConnection;

// What one gateway run does. The JSON form (the program's --config) has the same names.
struct GatewayConfig {
    QStringList addresses; // one host per address, IPv4; none: 127.0.0.1
    int mainPort = 443;
    int oldPort = 14765;
    QStringList certificateNames; // extra DNS names of the TLS certificate
    QString tls = "valid";        // valid, fixed_name, wrong_name, expired, untrusted
    // {"status": 200|302|404, "location": text, "delay_ms": n, "header_lines": extra lines, "body_bytes": n,
    //  "length": false for a body without Content-Length}; "by_address": {address: such an object}
    QJsonObject probe;
    QString stall;                // "tls", "upgrade", "pongs" or empty
    QJsonArray steps;             // the conversation; empty for the default one
    QString deviceCert = "valid"; // how the default conversation issues device certificates
    QString twoFaCode = "123456"; // the code the default conversation accepts
    int tunnelPrefix = 32;        // of "client_tunnel_ipv4"
    QString downloadRoot;         // folder served to update downloads (other paths than /connect)
    QString downloadStyle;        // how they are answered: normal, chunked, no_length, short, ...
    QString tunnelAddressText;    // "client_tunnel_ipv4" sent as is, when not empty
    QJsonArray forwardNets{"10.8.0.0/24"};
    bool wireguard = false;  // run wireguard-go (root)
    QString netns;           // where wireguard-go and `wg` run (empty: here)
    QString transcriptPath;  // JSON lines; empty: memory only
    QStringList closedPorts; // "address:port" pairs not listened on (a refused connection)

    static GatewayConfig fromJson(const QJsonObject& object);
};

// A gateway for the agent to talk to: probe, control WebSocket and update download on each address, one JSON
// conversation per WebSocket, device certificates from a throw-away authority, WireGuard peers, and a
// transcript of everything that happened on the wire (secrets masked).
class TestGateway : public QObject {
    Q_OBJECT

public:
    // The authority may be shared by several gateways (a device certificate then serves them all).
    explicit TestGateway(GatewayConfig config, QObject* parent = nullptr, std::shared_ptr<ThrowAwayCa> ca = {});
    ~TestGateway() override;

    // Listens on every address and port; false with the reason in error.
    bool start(QString& error);

    const ThrowAwayCa& ca() const { return *m_ca; }
    const GatewayConfig& config() const { return m_config; }
    WireguardPeer* wireguard() { return m_wireguard.get(); }

    // Records an event: {"t": ms, "conn": n, "event": name, ...}.
    void record(int connection, const QString& event, QJsonObject fields = {});
    const std::vector<QJsonObject>& transcript() const { return m_transcript; }
    // The events of one name, in order.
    std::vector<QJsonObject> events(const QString& event) const;

    // The next free client tunnel address of the pool (10.8.0.2, 10.8.0.3, ... 10.8.0.254, then again from the
    // start, skipping those still held); empty when all are held. A connection gives its address back when it
    // ends, so that a long series of logins never runs out.
    QString nextTunnelAddress();
    void releaseTunnelAddress(const QString& address);
    QString nextTerminalUserAddress();

    // The conversation a gateway holds when the configuration gives none.
    static QJsonArray defaultConversation(const GatewayConfig& config);

    // The update server that answers requests for other paths than /connect; none without "download_root".
    DownloadResponder* downloadResponder() { return m_download; }

Q_SIGNALS:
    void recorded(const QJsonObject& event);

private:
    class Listener;

    GatewayConfig m_config;
    std::shared_ptr<ThrowAwayCa> m_ca;
    QSslConfiguration m_tls;
    std::vector<std::unique_ptr<QTcpServer>> m_listeners;
    std::unique_ptr<WireguardPeer> m_wireguard;
    std::vector<QJsonObject> m_transcript;
    QElapsedTimer m_clock;
    QFile m_transcriptFile;
    int m_nextConnection = 1;
    int m_nextTunnelHost = 2;
    std::set<int> m_heldTunnelHosts;
    int m_nextTerminalHost = 10;
    DownloadResponder* m_download = nullptr;

    friend class GatewayConnection;
};

} // namespace testgateway
