#pragma once

#include "JKThread.h"
#include "Wireguard/DatagramLines.h"
#include "Wireguard/Routes.h"
#include "Wireguard/TunnelStatus.h"
#include "Wireguard/WgStats.h"
#include "Wireguard/Windows/DNSConfig_Windows.h"
#include "Wireguard/Windows/Tunnel_Windows.h"
#include "platform/UdpSocket.h"

#include <QJsonObject>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct wg_tunnel;
struct wireguard_result;

namespace wireguard {

// What a tunnel is built from; the views must stay valid during construction.
struct WireguardInitInfo {
    std::string_view privateKey;
    std::string_view serverPublicKey;
    uint32_t serverIPv4 = 0; // host byte order
    uint16_t serverPort = 0;
    uint32_t tunnelIPv4 = 0; // host byte order
    int32_t tunnelPrefix = 0;
    std::string_view dns;
    std::string_view dnsSuffix;
};

// One live WireGuard connection: the adapter with the tunnel address, its DNS values, one engine instance, one
// UDP socket connected to the gateway and three workers moving packets between them (engine timer, UDP reader,
// adapter reader). Exists only inside the shared pointer that create returns; releasing the last owner stops
// and joins the workers before anything they use is freed.
class Wireguard : public TunnelStatus {
    struct Key {};

public:
    // Builds a tunnel from the gateway's "tunnel_wg" answer. Throws tavro::Exception.
    static std::shared_ptr<Wireguard> create(const QJsonObject& message, const std::string& privateKey,
                                             uint32_t serverIPv4);

    Wireguard(Key, const WireguardInitInfo& info);
    ~Wireguard() override;
    Wireguard(const Wireguard&) = delete;
    Wireguard& operator=(const Wireguard&) = delete;

    int getState() const override;
    wgstats getWireguardStat() const override;
    bool setRoutes(const tavro_routes::RouteList& routes);

    // The state for the network-error flag and the seconds since the last handshake (-1: none yet).
    static int stateFrom(bool networkError, int64_t secondsSinceHandshake);

    // Whether a receive error ends the UDP reader: only a fault of the socket itself, which no packet can cause.
    static bool receiveErrorEndsReader(uint32_t code);

    // The local UDP port the tunnel talks from.
    uint16_t localPort() const { return m_udpSocket.localPort(); }

private:
    struct EngineDeleter {
        void operator()(wg_tunnel* tunnel) const;
    };

    void keepAliveThreadFunction(StopToken& token);
    void udpSocketReadThreadFunction(StopToken& token);
    void utunReadThreadFunction(StopToken& token);
    // False when the adapter is gone: the network-error flag is set and the calling worker ends.
    bool processWireguardData(const wireguard_result& result, const uint8_t* buffer);
    void sendRuns(const platform::DatagramRun* runs, int count);
    void handleSendError(uint32_t code);
    // False when the receive error ends the UDP reader; no receive error sets the network-error flag.
    bool handleReceiveError(uint32_t code);

    Tunnel m_tunnel;
    DNSConfig m_dnsConfig;
    std::unique_ptr<wg_tunnel, EngineDeleter> m_wireguardTunnel;
    tavro_routes::TunnelRoutes m_routes;
    platform::UdpSocket m_udpSocket;
    JKThread m_keepAliveThread;
    JKThread m_udpReadThread;
    JKThread m_utunReadThread;
    std::atomic<bool> m_networkError{false};
};

} // namespace wireguard
