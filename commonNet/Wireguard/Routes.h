#pragma once

#include "Wireguard/Windows/Routes_Windows.h"

#include <QHostAddress>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class Tunnel;

namespace tavro_routes {

// IPv4 networks (address, prefix length) in the order the gateway sent them.
using Route = std::pair<QHostAddress, int>;
using RouteList = std::vector<Route>;

// Orders routes by the address as a number, then by the prefix length. Entries that are not IPv4 all read as
// address 0; they are kept apart from 0.0.0.0 (and from each other) so that the difference never folds an
// IPv6 or unparsable entry into a real IPv4 route.
struct PairComparator {
    bool operator()(const Route& left, const Route& right) const;
};

// What turns one list into another: removals and additions, each in ascending order, duplicates collapsed.
struct RouteChanges {
    RouteList toAdd;
    RouteList toRemove;
};
RouteChanges routeChanges(const RouteList& current, const RouteList& wanted);

// "[ a/p; b/q; ]"
std::string routesToString(const RouteList& routes);

// The most routes one order may carry: far above any real network list, and small enough that applying it stays
// a short while on the service's event loop.
constexpr std::size_t maxRoutes = 10000;

// Removes the host routes that keep a gateway outside the tunnel and that an earlier run left behind when it
// ended without tear-down (a crash, the OOM killer): pinned to the path of that time, they could keep the gateway
// from its path now. Only the agent's own marked routes go; one info line names them. Called at the service's
// start, before any tunnel exists. The number removed.
int removeLeftoverGatewayRoutes();

// The routes one tunnel holds. Each ordered route takes effect through the tunnel's interface as it would on
// Windows, where the tunnel's lower interface metric wins over another interface's route to the same prefix:
// here, where another interface holds that prefix, the tunnel takes it as its two halves, which are more
// specific (a half that another interface holds exactly stays there, as its more specific route would win on
// Windows). While a route covers the gateway, the tunnel's own network among them, a host route keeps the gateway
// on the path it had before, so that the tunnel's own datagrams and the control connection never enter the
// tunnel. Routes on the tunnel's interface go with the adapter; the host route goes with this object.
class TunnelRoutes {
public:
    // `gatewayIPv4` (host byte order) 0: no gateway to keep reachable. Throws tavro::Exception when the tunnel's
    // own network holds the gateway and the gateway cannot be kept outside the tunnel.
    TunnelRoutes(const Tunnel& tunnel, uint32_t gatewayIPv4);
    ~TunnelRoutes();
    TunnelRoutes(const TunnelRoutes&) = delete;
    TunnelRoutes& operator=(const TunnelRoutes&) = delete;

    // Brings the routes from the list applied last to `routes` (removals first, then additions). True when every
    // addition took effect; only then does the list applied last become a copy of `routes`. A list of more than
    // `maxRoutes` entries is refused whole and changes nothing.
    bool set(const RouteList& routes);
    const RouteList& routes() const { return m_routes; }

private:
    enum class Effect {
        Tunnel,  // in effect through the tunnel, whole or in part
        Outside, // taken, but traffic to it does not enter the tunnel (the line saying why is logged)
        Failed,
    };
    Effect add(const Route& route);
    bool remove(const Route& route);
    void record(const Route& route, RouteList carriers);
    // True when an applied route other than `route` is carried by that route of the interface too.
    bool carriedByAnother(const Route& carrier, const Route& route) const;
    bool coversGateway(const Route& route) const;
    // The tunnel's own network, which the adapter's address brings as an on-link route.
    Route adapterNetwork() const;
    bool keepGatewayReachable();
    void releaseGatewayRoute();
    // A change of thousands of routes would log a line or more for each. While a gateway's message is handled
    // (its scope open on the thread) the lines draw from that gateway's budget, which no new change renews;
    // otherwise (a tunnel's own set-up or tear-down) the first ones of a change's removals and of its additions are
    // logged, the rest counted in one line.
    static constexpr int routeLinesPerStep = 100;
    bool mayLogRoute();
    void reportUnloggedRouteLines();

    const Tunnel& m_tunnel;
    uint32_t m_gateway;
    RouteList m_routes;
    // Each route applied, and the routes of the tunnel's interface that carry it.
    std::map<Route, RouteList, PairComparator> m_effects;
    // How many applied routes each route of the interface carries.
    std::map<Route, int, PairComparator> m_carried;
    // The system's table as this change of routes found it and changed it.
    ForwardTable m_table;
    // The host route to the gateway while one is needed; owned when the agent added it.
    std::optional<RoutePath> m_gatewayPath;
    bool m_gatewayRouteOwned = false;
    int m_routeLinesLeft = std::numeric_limits<int>::max();
    int m_routeLinesNotLogged = 0;
};

} // namespace tavro_routes
