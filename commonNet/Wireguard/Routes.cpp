/*
 * Turns the last applied route list and a wanted one into sorted removals and additions, and
 * applies them to one tunnel's interface. set runs the removals and then the additions through
 * remove and add, which keep m_effects (each applied route and its carrier routes on the
 * interface) and m_carried (how many applied routes share each carrier) in step, so a carrier
 * leaves the system table only when no other applied route still needs it. A route covering the
 * gateway first makes keepGatewayReachable pin a host route to the gateway's current path, and set
 * releases it once nothing covers the gateway. Route log lines are rationed by mayLogRoute.
 */
#include "Wireguard/Routes.h"

#include "ErrorCodes.h"
#include "Exception.h"
#include "Formatters.h"
#include "LogBudget.h"
#include "Logger.h"
#include "StringHelper.h"
#include "Wireguard/Windows/Tunnel_Windows.h"
#include "platform/LastError.h"

#include <QCoreApplication>
#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <set>
#include <tuple>
#include <utility>

TAVRO_UNIT_LOGGER(logger);

namespace tavro_routes {

namespace {

using RouteSet = std::set<Route, PairComparator>;

// An entry parseSubnet could not read has no IPv4 protocol and a negative prefix, so it fails
// here.
bool isIpv4Route(const Route& route) {
    return route.first.protocol() == QAbstractSocket::IPv4Protocol && route.second >= 0 && route.second <= 32;
}

uint32_t maskOf(int prefix) {
    // A shift by 32 bits is undefined for a 32-bit value, so prefix 0 is handled apart; prefix 24
    // gives 0xffffff00 and prefix 32 gives 0xffffffff.
    return prefix <= 0 ? 0 : 0xffffffffu << (32 - prefix);
}

constexpr std::string_view unloggedRouteLines = "{} more lines of this change of routes were not logged one by one";

// A list for a debug line: one may hold ten thousand routes, and each update logs four lists.
constexpr std::size_t maxLoggedRoutesText = 4096;

std::string loggedRoutes(const RouteList& routes) {
    return StringHelper::shortened(routesToString(routes), maxLoggedRoutesText);
}

// set_difference needs both ranges sorted by the same comparator it is given; the sets already
// are, so the result comes out ascending.
RouteList difference(const RouteSet& from, const RouteSet& without) {
    RouteList result;
    std::set_difference(from.begin(), from.end(), without.begin(), without.end(), std::back_inserter(result),
                        PairComparator());
    return result;
}

std::string addressText(uint32_t address) {
    return QHostAddress(address).toString().toStdString();
}

} // namespace

bool PairComparator::operator()(const Route& left, const Route& right) const {
    // The tuple orders by the numeric IPv4 address (toIPv4Address gives 0 for anything else), then
    // the prefix, then IPv4 before other kinds, then the protocol number; only entries equal in
    // all four reach the byte comparison, and two equal IPv4 routes have equal bytes there, so
    // they stay equivalent.
    const auto key = [](const Route& route) {
        const bool ipv4 = route.first.protocol() == QAbstractSocket::IPv4Protocol;
        return std::make_tuple(route.first.toIPv4Address(), route.second, !ipv4,
                               static_cast<int>(route.first.protocol()));
    };
    const auto leftKey = key(left);
    const auto rightKey = key(right);
    if (leftKey != rightKey) {
        return leftKey < rightKey;
    }
    // Entries that are not IPv4 are told apart by their address bytes, compared in place: this runs on every lookup.
    const Q_IPV6ADDR leftIpv6 = left.first.toIPv6Address();
    const Q_IPV6ADDR rightIpv6 = right.first.toIPv6Address();
    return std::memcmp(leftIpv6.c, rightIpv6.c, sizeof(leftIpv6.c)) < 0;
}

RouteChanges routeChanges(const RouteList& current, const RouteList& wanted) {
    const RouteSet currentSet(current.begin(), current.end());
    const RouteSet wantedSet(wanted.begin(), wanted.end());
    return RouteChanges{difference(wantedSet, currentSet), difference(currentSet, wantedSet)};
}

std::string routesToString(const RouteList& routes) {
    std::string text = "[ ";
    for (const auto& [address, prefix] : routes) {
        text += address.toString().toStdString();
        text += "/";
        text += std::to_string(prefix);
        text += "; ";
    }
    text += "]";
    return text;
}

int removeLeftoverGatewayRoutes() {
    const std::vector<uint32_t> removed = deleteAgentHostRoutes();
    if (!removed.empty()) {
        RouteList routes;
        for (const uint32_t destination : removed) {
            // The removed destinations are turned into /32 routes only to print them in the usual
            // form.
            routes.emplace_back(QHostAddress(destination), 32);
        }
        logger->info("Removed the gateway routes an earlier run left behind: {}", routesToString(routes));
    }
    return static_cast<int>(removed.size());
}

TunnelRoutes::TunnelRoutes(const Tunnel& tunnel, uint32_t gatewayIPv4) : m_tunnel(tunnel), m_gateway(gatewayIPv4) {
    // The adapter's on-link route to its own network takes the gateway into the tunnel as any ordered route would.
    const Route network = adapterNetwork();
    // keepGatewayReachable is tried here only when the adapter's network covers the gateway; when
    // it succeeds, the host route is pinned before any ordered route is added.
    if (coversGateway(network) && !keepGatewayReachable()) {
        throw tavro::Exception(
            "{}", QCoreApplication::translate("TunnelRoutes",
                                              "The tunnel network %1/%2 holds the gateway %3, which cannot be kept "
                                              "outside the tunnel")
                      .arg(network.first.toString())
                      .arg(network.second)
                      .arg(QHostAddress(m_gateway).toString())
                      .toStdString());
    }
}

TunnelRoutes::~TunnelRoutes() {
    releaseGatewayRoute();
}

bool TunnelRoutes::set(const RouteList& routes) {
    if (routes.size() > maxRoutes) {
        logger->error("The gateway ordered {} routes: more than the {} Tavro VPN takes", routes.size(), maxRoutes);
        return false;
    }
    logger->debug("Setting routes. New routes: {}; current routes: {}", loggedRoutes(routes), loggedRoutes(m_routes));
    // Read again once per change: others may have changed the table since the last one.
    m_table.forget();
    const RouteChanges changes = routeChanges(m_routes, routes);
    logger->debug("Changing routes. Adding: {}. Removing: {}", loggedRoutes(changes.toAdd),
                  loggedRoutes(changes.toRemove));
    // Each step gets its own allowance; it is spent only when no gateway's log party is open,
    // otherwise the shared budget decides.
    m_routeLinesLeft = routeLinesPerStep;
    for (const auto& route : changes.toRemove) {
        if (remove(route)) {
            if (mayLogRoute()) {
                logger->info("The route to {}/{} via Tavro VPN has been deleted", route.first.toString(), route.second);
            }
        } else {
            if (mayLogRoute()) {
                logger->warn("Unable to delete route to {}/{} via Tavro VPN", route.first.toString(), route.second);
            }
        }
    }
    // Removal lines beyond the allowance are summed up in one line before the addition step renews
    // the allowance.
    reportUnloggedRouteLines();
    m_routeLinesLeft = routeLinesPerStep;
    bool result = true;
    for (const auto& route : changes.toAdd) {
        switch (add(route)) {
        case Effect::Tunnel:
            if (mayLogRoute()) {
                logger->info("Added route to {}/{} via Tavro VPN", route.first.toString(), route.second);
            }
            break;
        case Effect::Outside:
            break;
        case Effect::Failed:
            if (mayLogRoute()) {
                logger->warn("Unable to add route to {}/{} via Tavro VPN", route.first.toString(), route.second);
            }
            result = false;
            break;
        }
    }
    reportUnloggedRouteLines();
    m_routeLinesLeft = std::numeric_limits<int>::max();
    if (!coversGateway(adapterNetwork()) && std::none_of(m_effects.begin(), m_effects.end(), [&](const auto& entry) {
            return coversGateway(entry.first);
        })) {
        releaseGatewayRoute();
    }
    // On any failed addition m_routes keeps the previous list, so the next set() computes its
    // changes from that list again; the address test skips the copy when set(routes()) reapplies
    // the current list.
    if (result && &routes != &m_routes) {
        m_routes = routes;
    }
    return result;
}

TunnelRoutes::Effect TunnelRoutes::add(const Route& route) {
    // Only IPv4 networks can be routed here; anything else must not become a route through the tunnel.
    if (!isIpv4Route(route)) {
        return Effect::Failed;
    }
    // After a set() that failed, the routes it did add are still missing from m_routes and come
    // back in toAdd; their recorded effect is reported again without touching the system table.
    if (const auto applied = m_effects.find(route); applied != m_effects.end()) {
        if (applied->second.empty()) {
            if (mayLogRoute()) {
                logger->warn("The route to {}/{} stays outside Tavro VPN", route.first.toString(), route.second);
            }
            return Effect::Outside;
        }
        return Effect::Tunnel;
    }
    const int prefix = route.second;
    const uint32_t destination = route.first.toIPv4Address();
    if (coversGateway(route)) {
        if (!keepGatewayReachable()) {
            return Effect::Failed;
        }
        // A /32 that covers the gateway is the gateway itself, whose host route
        // keepGatewayReachable has just secured, so it is recorded without carriers.
        if (prefix == 32) {
            logger->warn("The route to {}/32 stays outside Tavro VPN: it is the way to the gateway",
                         route.first.toString());
            record(route, {});
            return Effect::Outside;
        }
    }
    if (addWindowsRoute(destination, static_cast<uint8_t>(prefix), m_tunnel.ipv4(), m_tunnel.luid(), m_table)) {
        record(route, {route});
        return Effect::Tunnel;
    }
    // Only an AlreadyExists refusal of a prefix shorter than 32 is answered with halves; a /32 has
    // none.
    if (platform::getLastError() != platform::win32::AlreadyExists || prefix == 32) {
        if (mayLogRoute()) {
            logger->debug("The route to {}/{} was refused. {}", route.first.toString(), prefix, WindowsErrorCode());
        }
        return Effect::Failed;
    }
    // Another interface holds the prefix with the metric 0, which no route of the same prefix undercuts.
    const int halfPrefix = prefix + 1;
    const uint32_t network = destination & maskOf(prefix);
    const std::array<uint32_t, 2> halves{network, network | (1u << (31 - prefix))};
    RouteList taken;
    for (const uint32_t half : halves) {
        const Route halfRoute{QHostAddress(half), halfPrefix};
        if (otherInterfaceHoldsRoute(half, static_cast<uint8_t>(halfPrefix), m_tunnel.luid(), m_table)) {
            if (mayLogRoute()) {
                logger->info("{}/{} stays with the interface that holds it", addressText(half), halfPrefix);
            }
            continue;
        }
        if (!addWindowsRoute(half, static_cast<uint8_t>(halfPrefix), m_tunnel.ipv4(), m_tunnel.luid(), m_table)) {
            if (mayLogRoute()) {
                logger->warn("The route to {}/{} was refused. {}", addressText(half), halfPrefix, WindowsErrorCode());
            }
            // The half added in this call is taken back unless another applied route already uses
            // it as a carrier; this route is not recorded yet, so only other routes count.
            for (const auto& added : taken) {
                if (!carriedByAnother(added, route)) {
                    deleteWindowsRoute(added.first.toIPv4Address(), static_cast<uint8_t>(added.second), m_tunnel.luid(),
                                       m_table);
                }
            }
            return Effect::Failed;
        }
        taken.push_back(halfRoute);
    }
    if (taken.empty()) {
        if (mayLogRoute()) {
            logger->warn("The route to {}/{} stays outside Tavro VPN: other interfaces hold both its halves",
                         route.first.toString(), prefix);
        }
        record(route, {});
        return Effect::Outside;
    }
    if (mayLogRoute()) {
        logger->info("Another interface holds {}/{}: Tavro VPN takes it as {}", route.first.toString(), prefix,
                     routesToString(taken));
    }
    record(route, std::move(taken));
    return Effect::Tunnel;
}

bool TunnelRoutes::mayLogRoute() {
    // With a gateway's party open, the shared budget decides; the Kind is built once on first use
    // and carries the summary line the budget writes later. Without a party, the per-step
    // allowance is spent and each refused line is counted for reportUnloggedRouteLines.
    if (LogBudget::currentParty() != nullptr) {
        // Counted once the gateway's window ends.
        static const LogBudget::Kind routeLines{"route lines", "Routes", routeLinesPerStep, "",
                                                std::string(unloggedRouteLines)};
        return LogBudget::shared().take(routeLines);
    }
    if (m_routeLinesLeft > 0) {
        --m_routeLinesLeft;
        return true;
    }
    ++m_routeLinesNotLogged;
    return false;
}

void TunnelRoutes::reportUnloggedRouteLines() {
    if (m_routeLinesNotLogged > 0) {
        // std::exchange hands the count to the line and zeroes it, so the next step starts from
        // none.
        logger->info(fmt::runtime(unloggedRouteLines), std::exchange(m_routeLinesNotLogged, 0));
    }
}

// The carriers are counted before they are stored; an empty list marks a route taken as Outside,
// which counts no carrier.
void TunnelRoutes::record(const Route& route, RouteList carriers) {
    for (const auto& carrier : carriers) {
        ++m_carried[carrier];
    }
    m_effects[route] = std::move(carriers);
}

bool TunnelRoutes::remove(const Route& route) {
    const auto applied = m_effects.find(route);
    if (applied == m_effects.end()) {
        // Not applied here (a failed addition retried): the interface's own route of that prefix, if any.
        return isIpv4Route(route) && deleteWindowsRoute(route.first.toIPv4Address(), static_cast<uint8_t>(route.second),
                                                        m_tunnel.luid(), m_table);
    }
    // The route leaves m_effects and m_carried before any deletion, so carriedByAnother below
    // counts only the routes that remain, and a carrier one of them still uses stays in the system
    // table.
    const RouteList carriers = std::move(applied->second);
    m_effects.erase(applied);
    for (const auto& carrier : carriers) {
        if (const auto carried = m_carried.find(carrier); carried != m_carried.end() && --carried->second <= 0) {
            m_carried.erase(carried);
        }
    }
    // The result is true only when every carrier that had to go was deleted; the route's entries
    // are gone from both maps either way.
    bool removed = true;
    for (const auto& carrier : carriers) {
        if (!carriedByAnother(carrier, route) &&
            !deleteWindowsRoute(carrier.first.toIPv4Address(), static_cast<uint8_t>(carrier.second), m_tunnel.luid(),
                                m_table)) {
            removed = false;
        }
    }
    return removed;
}

bool TunnelRoutes::carriedByAnother(const Route& carrier, const Route& route) const {
    const auto carried = m_carried.find(carrier);
    // While `route` is still recorded with this carrier, m_carried counts it too, so one is taken
    // off: a count of 2 with `route` among its users leaves 1, meaning another route needs the
    // carrier.
    int others = carried == m_carried.end() ? 0 : carried->second;
    if (const auto own = m_effects.find(route);
        own != m_effects.end() && std::find(own->second.begin(), own->second.end(), carrier) != own->second.end()) {
        --others;
    }
    return others > 0;
}

Route TunnelRoutes::adapterNetwork() const {
    const int prefix = m_tunnel.prefix();
    return {QHostAddress(m_tunnel.ipv4() & maskOf(prefix)), prefix};
}

bool TunnelRoutes::coversGateway(const Route& route) const {
    const uint32_t mask = maskOf(route.second);
    return m_gateway != 0 && isIpv4Route(route) && (m_gateway & mask) == (route.first.toIPv4Address() & mask);
}

bool TunnelRoutes::keepGatewayReachable() {
    // Once a path is held it is reused for every later covering route until releaseGatewayRoute
    // clears it.
    if (m_gatewayPath) {
        return true;
    }
    const std::string gateway = addressText(m_gateway);
    const auto path = bestWindowsRoute(m_gateway, m_tunnel.luid());
    if (!path) {
        logger->error("No way to the gateway {} outside Tavro VPN. {}", gateway, WindowsErrorCode());
        return false;
    }
    // Added and Adopted both make the host route this object's to delete later, while Foreign
    // leaves it to whoever made it; after a change m_table is forgotten so that the next lookup
    // reads the table again.
    switch (addHostRoute(m_gateway, *path)) {
    case HostRoute::Added:
    case HostRoute::Adopted:
        m_table.forget();
        m_gatewayRouteOwned = true;
        logger->info("Added route to {}/32 outside Tavro VPN, the way to the gateway", gateway);
        break;
    case HostRoute::Foreign:
        m_gatewayRouteOwned = false;
        logger->info("The gateway {} keeps the host route it has", gateway);
        break;
    case HostRoute::Failed:
        logger->error("Unable to keep the gateway {} outside Tavro VPN. {}", gateway, WindowsErrorCode());
        return false;
    }
    m_gatewayPath = *path;
    return true;
}

void TunnelRoutes::releaseGatewayRoute() {
    // Only an owned host route is deleted; the path is cleared in every case, so a later covering
    // route pins the gateway's path anew.
    if (!m_gatewayPath) {
        return;
    }
    const std::string gateway = addressText(m_gateway);
    if (m_gatewayRouteOwned) {
        m_table.forget();
        if (deleteHostRoute(m_gateway, *m_gatewayPath)) {
            logger->info("The route to {}/32 outside Tavro VPN has been deleted", gateway);
        } else {
            logger->warn("Unable to delete route to {}/32 outside Tavro VPN. {}", gateway, WindowsErrorCode());
        }
    }
    m_gatewayPath.reset();
    m_gatewayRouteOwned = false;
}

} // namespace tavro_routes
