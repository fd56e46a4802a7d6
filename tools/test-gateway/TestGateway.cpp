/*
 * Runs a scripted TLS test gateway. start() issues a server certificate from a ThrowAwayCa,
 * optionally prepares a DownloadResponder and a WireguardPeer, then opens one Listener per address
 * and port. Each Listener peeks at the ClientHello on a raw descriptor, wraps the descriptor in a
 * QSslSocket and hands it to a new GatewayConnection before the handshake starts. Every component
 * reports through record(), which appends to an in-memory transcript, optionally mirrors it as
 * JSON lines to a file, and emits recorded. The class also keeps the pool of 10.8.0.x tunnel
 * addresses and the counter for 10.8.1.x terminal-user addresses.
 */
#include "TestGateway.h"

#include "ClientHello.h"
#include "GatewayConnection.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>
#include <map>
#include <sys/socket.h>
#include <unistd.h>

namespace testgateway {

namespace {

// The fallback is used only when the value is not an array, so an empty array gives an empty list;
// items that are not strings become empty strings.
QStringList stringList(const QJsonValue& value, const QStringList& fallback) {
    if (!value.isArray()) {
        return fallback;
    }
    QStringList result;
    for (const auto& item : value.toArray()) {
        result << item.toString();
    }
    return result;
}

} // namespace

// Each key that is missing or of the wrong type keeps the default from GatewayConfig, because the
// typed getters return their argument in that case. Fields read without an argument, such as
// stall, steps and netns, become empty instead.
GatewayConfig GatewayConfig::fromJson(const QJsonObject& object) {
    GatewayConfig config;
    config.addresses = stringList(object.value("addresses"), config.addresses);
    config.mainPort = object.value("main_port").toInt(config.mainPort);
    config.oldPort = object.value("old_port").toInt(config.oldPort);
    config.certificateNames = stringList(object.value("certificate_names"), config.certificateNames);
    config.tls = object.value("tls").toString(config.tls);
    config.probe = object.value("probe").toObject();
    config.stall = object.value("stall").toString();
    config.steps = object.value("steps").toArray();
    config.deviceCert = object.value("device_cert").toString(config.deviceCert);
    config.twoFaCode = object.value("2fa_code").toString(config.twoFaCode);
    config.tunnelPrefix = object.value("tunnel_prefix").toInt(config.tunnelPrefix);
    config.tunnelAddressText = object.value("tunnel_address_text").toString();
    config.downloadRoot = object.value("download_root").toString();
    config.downloadStyle = object.value("download_style").toString();
    // A forward_nets value that is not an array keeps the default rather than clearing it.
    if (object.value("forward_nets").isArray()) {
        config.forwardNets = object.value("forward_nets").toArray();
    }
    config.wireguard = object.value("wireguard").toBool(config.wireguard);
    config.netns = object.value("netns").toString();
    config.transcriptPath = object.value("transcript").toString();
    config.closedPorts = stringList(object.value("closed_ports"), config.closedPorts);
    return config;
}

// One TLS listener: the ClientHello is read (not consumed) before the handshake so that the transcript shows
// the server name and the protocols the agent offered.
class TestGateway::Listener : public QSslServer {
public:
    Listener(TestGateway& gateway, int port) : m_gateway(gateway), m_port(port) {}

protected:
    // Overriding incomingConnection means the raw descriptor is managed here. The notifier is a
    // child of holder, and holder is a child of the listener, so deleting holder also deletes the
    // notifier.
    void incomingConnection(qintptr descriptor) override {
        const int id = m_gateway.m_nextConnection++;
        auto* holder = new QObject(this);
        auto* notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, holder);
        m_gateway.record(id, "accept", {{"port", m_port}});
        // A stalled descriptor is closed only through holder's destroyed signal, which fires when
        // the listener, and so the gateway, is destroyed.
        if (m_gateway.config().stall == "tls") {
            // The connection is held without a handshake; it is closed when the gateway ends.
            notifier->setEnabled(false);
            connect(holder, &QObject::destroyed, [descriptor] { ::close(static_cast<int>(descriptor)); });
            m_gateway.record(id, "stall", {{"what", "tls"}});
            return;
        }
        connect(notifier, &QSocketNotifier::activated, holder, [this, holder, notifier, descriptor, id] {
            // MSG_PEEK leaves the bytes in the kernel buffer, so the TLS handshake later reads the
            // same ClientHello.
            QByteArray peek(16 * 1024, '\0');
            const ssize_t size = ::recv(static_cast<int>(descriptor), peek.data(), peek.size(), MSG_PEEK);
            bool incomplete = false;
            std::optional<ClientHello> hello;
            if (size > 0) {
                peek.resize(size);
                hello = parseClientHello(peek, incomplete);
            }
            // For a partial ClientHello the notifier is paused for 5 ms and then re-enabled, and
            // the peek is retried once more bytes have arrived. Without the pause the
            // still-readable descriptor would fire the notifier again at once. A recv result of 0
            // or -1 is not retried: no client_hello is recorded, but the socket is still handed
            // over.
            if (size > 0 && incomplete) {
                notifier->setEnabled(false);
                QTimer::singleShot(5, notifier, [notifier] { notifier->setEnabled(true); });
                return;
            }
            // deleteLater on holder also removes the notifier, so the lambda runs once per
            // connection. Here the descriptor stays open because the close-on-destroy hook exists
            // only in the stall branch.
            notifier->setEnabled(false);
            holder->deleteLater();
            if (hello) {
                QJsonArray alpn;
                for (const auto& protocol : hello->alpn) {
                    alpn.append(QString::fromLatin1(protocol));
                }
                m_gateway.record(id, "client_hello",
                                 {{"sni", QString::fromLatin1(hello->serverName)}, {"alpn_offered", alpn}});
            }
            // The socket has no parent. If adopting the descriptor fails, the descriptor is closed
            // by hand, since no object owns it yet.
            auto* socket = new QSslSocket;
            if (!socket->setSocketDescriptor(descriptor)) {
                delete socket;
                ::close(static_cast<int>(descriptor));
                return;
            }
            m_gateway.record(id, "peer",
                             {{"address", socket->peerAddress().toString()},
                              {"port", socket->peerPort()},
                              {"local", socket->localAddress().toString()}});
            // The TLS configuration must be set before startServerEncryption. The
            // GatewayConnection is built first, so anything it attaches to the socket in its
            // constructor is in place before the handshake begins.
            socket->setSslConfiguration(m_gateway.m_tls);
            new GatewayConnection(m_gateway, id, socket, m_port);
            socket->startServerEncryption();
        });
    }

private:
    TestGateway& m_gateway;
    int m_port;
};

// A null ca creates a fresh ThrowAwayCa, so a caller shares a CA only by passing one in. m_clock
// starts here, so every "t" in the transcript counts milliseconds since construction.
TestGateway::TestGateway(GatewayConfig config, QObject* parent, std::shared_ptr<ThrowAwayCa> ca)
    : QObject(parent), m_config(std::move(config)), m_ca(ca ? std::move(ca) : std::make_shared<ThrowAwayCa>()) {
    m_clock.start();
}

TestGateway::~TestGateway() {
    // Connections first: they remove their WireGuard peers.
    for (auto* connection : findChildren<GatewayConnection*>(Qt::FindDirectChildrenOnly)) {
        delete connection;
    }
    // Listeners are cleared after the connections. This also destroys any stalled holders, which
    // closes their descriptors.
    m_listeners.clear();
}

// Returns false with error set at the first failure. Listeners opened before that failure stay
// open.
bool TestGateway::start(QString& error) {
    // An empty address list falls back to loopback before the certificate is issued, so the
    // certificate covers the addresses actually listened on.
    if (m_config.addresses.isEmpty()) {
        m_config.addresses = QStringList{"127.0.0.1"};
    }
    if (!m_config.transcriptPath.isEmpty()) {
        m_transcriptFile.setFileName(m_config.transcriptPath);
        if (!m_transcriptFile.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            error = "cannot write the transcript " + m_config.transcriptPath;
            return false;
        }
    }
    const auto issued =
        m_ca->serverCertificate(serverCertFromString(m_config.tls), m_config.certificateNames, m_config.addresses);
    m_tls = QSslConfiguration::defaultConfiguration();
    m_tls.setLocalCertificate(issued.certificate);
    m_tls.setPrivateKey(issued.key);
    // VerifyNone means no client certificate is requested or checked. The offered ALPN protocols
    // are mqtt and http/1.1.
    m_tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_tls.setProtocol(QSsl::TlsV1_2OrLater);
    m_tls.setAllowedNextProtocols({QByteArrayLiteral("mqtt"), QByteArrayLiteral("http/1.1")});

    if (!m_config.downloadRoot.isEmpty()) {
        m_download = new DownloadResponder(m_config.downloadRoot, this);
        m_download->setNormalSuffix(".p7s");
        static const std::map<QString, DownloadResponder::Style> styles = {
            {"chunked", DownloadResponder::Style::Chunked},
            {"no_length", DownloadResponder::Style::NoLength},
            {"zero_length", DownloadResponder::Style::ZeroLength},
            {"huge_length", DownloadResponder::Style::HugeLength},
            {"short", DownloadResponder::Style::Short},
            {"long", DownloadResponder::Style::Long},
            {"huge_headers", DownloadResponder::Style::HugeHeaders},
            {"silent", DownloadResponder::Style::Silent}};
        // An empty or unknown download_style gives Style::Normal.
        const auto style = styles.find(m_config.downloadStyle);
        m_download->setStyle(style == styles.end() ? DownloadResponder::Style::Normal : style->second);
    }
    if (m_config.wireguard) {
        m_wireguard = std::make_unique<WireguardPeer>(m_config.netns);
        if (!m_wireguard->start(error)) {
            return false;
        }
    }
    for (const auto& address : m_config.addresses) {
        for (const int port : {m_config.mainPort, m_config.oldPort}) {
            if (m_config.closedPorts.contains(address + ":" + QString::number(port))) {
                continue;
            }
            auto listener = std::make_unique<Listener>(*this, port);
            if (!listener->listen(QHostAddress(address), static_cast<quint16>(port))) {
                error = QString("cannot listen on %1:%2: %3").arg(address).arg(port).arg(listener->errorString());
                return false;
            }
            m_listeners.push_back(std::move(listener));
        }
    }
    // Connection id 0 marks events that belong to the gateway as a whole.
    record(0, "listening", {{"addresses", QJsonArray::fromStringList(m_config.addresses)}});
    return true;
}

// The "t", "conn" and "event" fields overwrite any keys of the same name in fields. The file is
// flushed after each line, so it is current even if the process ends abruptly.
void TestGateway::record(int connection, const QString& event, QJsonObject fields) {
    fields.insert("t", m_clock.elapsed());
    fields.insert("conn", connection);
    fields.insert("event", event);
    m_transcript.push_back(fields);
    if (m_transcriptFile.isOpen()) {
        m_transcriptFile.write(QJsonDocument(fields).toJson(QJsonDocument::Compact) + "\n");
        m_transcriptFile.flush();
    }
    Q_EMIT recorded(fields);
}

// Linear scan over the whole transcript; matching entries are returned in recording order.
std::vector<QJsonObject> TestGateway::events(const QString& event) const {
    std::vector<QJsonObject> result;
    for (const auto& entry : m_transcript) {
        if (entry.value("event").toString() == event) {
            result.push_back(entry);
        }
    }
    return result;
}

QString TestGateway::nextTunnelAddress() {
    constexpr int first = 2;
    constexpr int last = 254;
    for (int tried = first; tried <= last; ++tried) {
        const int host = m_nextTunnelHost;
        m_nextTunnelHost = host == last ? first : host + 1;
        if (m_heldTunnelHosts.insert(host).second) {
            return QString("10.8.0.%1").arg(host);
        }
    }
    return {};
}

void TestGateway::releaseTunnelAddress(const QString& address) {
    const QString prefix = QStringLiteral("10.8.0.");
    if (address.startsWith(prefix)) {
        m_heldTunnelHosts.erase(address.mid(prefix.size()).toInt());
    }
}

// Terminal-user addresses come from a plain counter and are never returned to a pool or reused.
QString TestGateway::nextTerminalUserAddress() {
    return QString("10.8.1.%1").arg(m_nextTerminalHost++);
}

// Builds the script that is used when steps are not configured. The agent's version message is
// checked against key types, then an update message with need_update false is sent, then a branch
// keyed by authorize, authorize_device_vpn, authorize_win_terminal_server and sso is taken. In
// each keys object, the value names the JSON type the field must have: "string", "number" or
// "null".
QJsonArray TestGateway::defaultConversation(const GatewayConfig& config) {
    const QJsonObject authorized{{"send", QJsonObject{{"type", "auth_state"},
                                                      {"authorized", true},
                                                      {"permanent", false},
                                                      {"hip_required", false},
                                                      {"auth_token", "gateway-auth-token"},
                                                      {"session_id", "session-1"},
                                                      {"connection_type", "agent_udp"},
                                                      {"message", "Welcome"}}}};
    const QJsonObject thirdFactor{{"third_factor", QJsonObject()}};
    const QJsonObject tunnel{{"tunnel", QJsonObject()}};
    const QJsonObject certificateKeys{{"server_address", "string"}, {"common_name", "string"}};
    // The password path asks for a second factor and expects a 2fa_code whose code equals
    // config.twoFaCode and whose session_id equals "2fa-session". It then runs the third factor,
    // sends auth_state and sets up the tunnel.
    const QJsonObject password{
        {"keys", QJsonObject{{"login", "string"}, {"password", "string"}, {"server_address", "string"}}},
        {"steps",
         QJsonArray{
             QJsonObject{{"send", QJsonObject{{"type", "2fa_required"},
                                              {"session_id", "2fa-session"},
                                              {"message", "Enter the code from your token"}}}},
             QJsonObject{{"expect", "2fa_code"},
                         {"keys", QJsonObject{{"login", "string"}, {"2fa_code", "string"}, {"session_id", "string"}}},
                         {"values", QJsonObject{{"2fa_code", config.twoFaCode}, {"session_id", "2fa-session"}}}},
             thirdFactor, authorized, tunnel}}};
    // Device VPN and Windows terminal server logins share these steps: the same certificate key
    // checks, then the third factor, authorization and tunnel.
    const QJsonObject device{{"keys", certificateKeys}, {"steps", QJsonArray{thirdFactor, authorized, tunnel}}};
    // SSO sends a challenge, then expects token to turn from null into a string while
    // session_token stays null.
    const QJsonObject sso{
        {"keys",
         QJsonObject{{"token", "null"}, {"session_token", "null"}, {"domain", "string"}, {"server_address", "string"}}},
        {"steps",
         QJsonArray{
             QJsonObject{{"send", QJsonObject{{"type", "sso"}, {"status", "challenge"}, {"computer_name", "ngfw"}}}},
             QJsonObject{{"expect", "sso"},
                         {"keys", QJsonObject{{"token", "string"},
                                              {"session_token", "null"},
                                              {"domain", "string"},
                                              {"server_address", "string"}}}},
             authorized, tunnel}}};
    return QJsonArray{
        QJsonObject{
            {"expect", "version"},
            {"keys", QJsonObject{{"os", "string"}, {"major", "number"}, {"minor", "number"}, {"build", "number"}}}},
        QJsonObject{{"send", QJsonObject{{"type", "update"}, {"need_update", false}}}},
        QJsonObject{{"branch", QJsonObject{{"authorize", password},
                                           {"authorize_device_vpn", device},
                                           {"authorize_win_terminal_server", device},
                                           {"sso", sso}}}}};
}

} // namespace testgateway
