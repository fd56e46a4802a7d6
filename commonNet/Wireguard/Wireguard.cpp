/*
 * Builds and runs one WireGuard tunnel. create turns the gateway's message into an order and
 * throws the refusal text when there is none. The constructor brings up the adapter, its DNS
 * settings and its routes through member initialisers. It then creates the engine instance and
 * sets up and connects the UDP socket, and only after that starts the three workers. The
 * destructor stops those workers before any member they use is destroyed. Callers read the
 * tunnel's state from the network-error flag and the engine's handshake age.
 */
#include "Wireguard/Wireguard.h"

#include "Exception.h"
#include "Logger.h"
#include "Wireguard/TunnelOrder.h"
#include "platform/UdpSocket.h"

#include <QHostAddress>
#include <wgengine/wgengine.h>

TAVRO_UNIT_LOGGER(logger);

namespace wireguard {

namespace {

constexpr uint16_t keepAliveSeconds = 30;
constexpr int64_t handshakeLifetimeSeconds = 179;
// As much as the adapter's ring holds, so that a burst from the gateway is not dropped at the socket.
constexpr int socketBufferBytes = 0x400000;

} // namespace

// Lets the unique_ptr free the engine instance through the engine library's own release call.
void Wireguard::EngineDeleter::operator()(wg_tunnel* tunnel) const {
    wg_tunnel_free(tunnel);
}

std::shared_ptr<Wireguard> Wireguard::create(const QJsonObject& message, const std::string& privateKey,
                                             uint32_t serverIPv4) {
    logger->trace("create");
    const tunnel_order::Parsed parsed = tunnel_order::parse(message, tunnel_order::Kind::Wireguard, serverIPv4);
    if (!parsed.order) {
        throw tavro::Exception("{}", parsed.refusal);
    }
    const tunnel_order::Order& order = *parsed.order;

    WireguardInitInfo info;
    // WireguardInitInfo only holds views into privateKey and the parsed order. Both outlive the
    // make_shared call below, which is the only time the views are read.
    info.privateKey = privateKey;
    info.serverPublicKey = order.publicKey;
    info.serverIPv4 = serverIPv4;
    info.serverPort = order.serverPort;
    info.tunnelIPv4 = order.tunnelIPv4;
    info.tunnelPrefix = order.tunnelPrefix;
    info.dns = order.dns;
    info.dnsSuffix = order.dnsSuffix;
    return std::make_shared<Wireguard>(Key{}, info);
}

// The initialisers depend on declaration order. m_dnsConfig and m_routes both read m_tunnel, which
// is declared before them.
Wireguard::Wireguard(Key, const WireguardInitInfo& info)
    : m_tunnel(info.tunnelIPv4, info.tunnelPrefix, true), m_dnsConfig(info.dns, info.dnsSuffix, m_tunnel.guid()),
      m_routes(m_tunnel, info.serverIPv4) {
    logger->debug("Starting Wireguard tunnel");
    // The views are copied into strings because the engine takes C strings, and a string_view need
    // not end in a null character.
    const std::string privateKey(info.privateKey);
    const std::string publicKey(info.serverPublicKey);
    m_wireguardTunnel.reset(wg_tunnel_new(privateKey.c_str(), publicKey.c_str(), nullptr, keepAliveSeconds, 0));
    if (!m_wireguardTunnel) {
        throw tavro::Exception("Error creating Wireguard tunnel.");
    }
    logger->debug("Wireguard tunnel created.");

    logger->debug("Creating UDP socket for Wireguard.");
    // Datagrams above the path MTU are fragmented rather than dropped.
    if (!m_udpSocket.create() || !m_udpSocket.allowFragmentation()) {
        throw tavro::Exception("Failed to create UDP socket for Wireguard. {}", WindowsErrorCode());
    }
    // A refused buffer size is not fatal: the socket keeps working with the system's defaults.
    if (!m_udpSocket.setBufferSizes(socketBufferBytes)) {
        logger->debug("The UDP socket keeps the system's buffer sizes. {}", WindowsErrorCode());
    }
    logger->debug("Created UDP socket for Wireguard.");
    if (!m_udpSocket.connect(info.serverIPv4, info.serverPort)) {
        throw tavro::Exception("Failed to call connect for UDP socket for Wireguard. {}", WindowsErrorCode());
    }
    logger->debug("connect is sucessfully called for UDP socket for Wireguard.");
    // Segmented sends and coalesced receives where the kernel has them; the workers work either way.
    const bool segmentation = m_udpSocket.enableSegmentation();
    if (!m_udpSocket.enableReceiveCoalescing() || !segmentation) {
        logger->info("The UDP socket works without offloads");
    }

    // The workers start last, once the engine and the connected socket exist. If any earlier step
    // throws, no worker has been started.
    m_keepAliveThread = JKThread(&Wireguard::keepAliveThreadFunction, this);
    m_udpReadThread = JKThread(&Wireguard::udpSocketReadThreadFunction, this);
    m_utunReadThread = JKThread(&Wireguard::utunReadThreadFunction, this);
}

Wireguard::~Wireguard() {
    // Every worker is joined before the socket, the engine and the adapter they use go away.
    m_utunReadThread = JKThread();
    m_udpReadThread = JKThread();
    m_keepAliveThread = JKThread();
    // At this point no worker can still be using the socket. The remaining members are then
    // destroyed in reverse declaration order.
    if (!m_udpSocket.close()) {
        logger->error("closesocket. {}", WindowsErrorCode());
    }
}

// Example: a network error gives 2 whatever the age. An age of -1 (no handshake yet) gives 0. 179
// seconds gives 1, and 180 gives 2.
int Wireguard::stateFrom(bool networkError, int64_t secondsSinceHandshake) {
    if (networkError) {
        return 2;
    }
    if (secondsSinceHandshake == -1) {
        return 0;
    }
    return secondsSinceHandshake <= handshakeLifetimeSeconds ? 1 : 2;
}

int Wireguard::getState() const {
    // When the flag is set, the engine is not asked for statistics.
    if (m_networkError.load()) {
        return 2;
    }
    return stateFrom(false, wg_tunnel_stats(m_wireguardTunnel.get()).time_since_last_handshake);
}

wgstats Wireguard::getWireguardStat() const {
    // The engine's record is copied field by field into the wgstats type that TunnelStatus
    // exposes.
    const wg_stats_record record = wg_tunnel_stats(m_wireguardTunnel.get());
    wgstats stats;
    stats.time_since_last_handshake = record.time_since_last_handshake;
    stats.tx_bytes = record.tx_bytes;
    stats.rx_bytes = record.rx_bytes;
    stats.estimated_loss = record.estimated_loss;
    stats.estimated_rtt = record.estimated_rtt;
    return stats;
}

bool Wireguard::setRoutes(const tavro_routes::RouteList& routes) {
    return m_routes.set(routes);
}

} // namespace wireguard
