#pragma once

#include "Wireguard/Routes.h"

#include <QJsonObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class NGFWAuthorization;

namespace tlsconnection {
class TLSConnection;
}
namespace wireguard {
class Wireguard;
class WireguardStateNotifier;
} // namespace wireguard

// The data tunnel a session holds for the gateway engine of its attempt: builds the ordered WireGuard or TLS
// tunnel, wires its events to the engine, applies routes and releases it. The notifier always goes before the
// WireGuard tunnel it watches. Event-loop thread only.
class SessionTunnel {
public:
    explicit SessionTunnel(std::chrono::milliseconds notifierTick);
    ~SessionTunnel();
    SessionTunnel(const SessionTunnel&) = delete;
    SessionTunnel& operator=(const SessionTunnel&) = delete;

    // Each releases whatever tunnel is held first (the adapter's name is fixed), builds the new one and applies
    // the routes of "forward_nets"; `routesRefused` runs when the tunnel refuses them. A tunnel that cannot be
    // built is logged and reported to the engine, which ends the attempt. false when nothing was built.
    bool startWireguard(NGFWAuthorization& engine, const QJsonObject& config, const std::string& key,
                        uint32_t gatewayIPv4, const std::function<void()>& routesRefused);
    bool startTls(NGFWAuthorization& engine, const QJsonObject& config, const std::string& certificate,
                  const std::string& key, uint32_t gatewayIPv4, const std::function<void()>& routesRefused);

    // The gateway's later route list: TLS first, then WireGuard; `routesRefused` for each tunnel that refuses it.
    void setRoutes(const tavro_routes::RouteList& routes, const std::function<void()>& routesRefused);

    void releaseTls();
    void releaseWireguard();
    void releaseAll();

    bool holdsTunnel() const { return m_tls || m_wireguard; }

    // "forward_nets" as a route list: an entry that is not a subnet stays in its place as a null address with
    // the prefix -1.
    static tavro_routes::RouteList forwardNets(const QJsonObject& config);

private:
    std::chrono::milliseconds m_notifierTick;
    std::shared_ptr<tlsconnection::TLSConnection> m_tls;
    std::shared_ptr<wireguard::Wireguard> m_wireguard;
    std::unique_ptr<wireguard::WireguardStateNotifier> m_notifier;
};
