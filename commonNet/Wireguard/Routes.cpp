#include "Wireguard/Routes.h"

#include "Logger.h"
#include "Wireguard/Windows/Routes_Windows.h"
#include "Wireguard/Windows/Tunnel_Windows.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <tuple>

TAVRO_UNIT_LOGGER(logger);

namespace tavro_routes {

namespace {

using RouteSet = std::set<std::pair<QHostAddress, int>, PairComparator>;

bool isIpv4Route(const std::pair<QHostAddress, int>& route) {
    return route.first.protocol() == QAbstractSocket::IPv4Protocol && route.second >= 0 && route.second <= 32;
}

RouteList difference(const RouteSet& from, const RouteSet& without) {
    RouteList result;
    std::set_difference(from.begin(), from.end(), without.begin(), without.end(), std::back_inserter(result),
                        PairComparator());
    return result;
}

} // namespace

bool PairComparator::operator()(const std::pair<QHostAddress, int>& left,
                                const std::pair<QHostAddress, int>& right) const {
    const auto key = [](const std::pair<QHostAddress, int>& route) {
        const bool ipv4 = route.first.protocol() == QAbstractSocket::IPv4Protocol;
        const Q_IPV6ADDR ipv6 = route.first.toIPv6Address();
        return std::make_tuple(route.first.toIPv4Address(), route.second, !ipv4,
                               static_cast<int>(route.first.protocol()),
                               QByteArray(reinterpret_cast<const char*>(ipv6.c), sizeof(ipv6.c)));
    };
    return key(left) < key(right);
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

bool setRoutes(const RouteList& newRoutes, RouteList& currentRoutes, const Tunnel& tunnel) {
    logger->debug("Setting routes. New routes: {}; current routes: {}", routesToString(newRoutes),
                  routesToString(currentRoutes));
    const RouteSet current(currentRoutes.begin(), currentRoutes.end());
    const RouteSet wanted(newRoutes.begin(), newRoutes.end());
    const bool result = addAndRemoveRoutes(difference(wanted, current), difference(current, wanted), tunnel);
    if (result && &newRoutes != &currentRoutes) {
        currentRoutes = newRoutes;
    }
    return result;
}

bool addAndRemoveRoutes(const RouteList& routesToAdd, const RouteList& routesToRemove, const Tunnel& tunnel) {
    logger->debug("Changing routes. Adding: {}. Removing: {}", routesToString(routesToAdd),
                  routesToString(routesToRemove));
    for (const auto& route : routesToRemove) {
        const auto& [address, prefix] = route;
        if (isIpv4Route(route) &&
            deleteWindowsRoute(address.toIPv4Address(), static_cast<uint8_t>(prefix), tunnel.luid())) {
            logger->info("The route to {}/{} via Tavro VPN has been deleted", address.toString(), prefix);
        } else {
            logger->warn("Unable to delete route to {}/{} via Tavro VPN", address.toString(), prefix);
        }
    }
    bool result = true;
    for (const auto& route : routesToAdd) {
        const auto& [address, prefix] = route;
        // Only IPv4 networks can be routed here; anything else must not become a route through the tunnel.
        if (isIpv4Route(route) &&
            addWindowsRoute(address.toIPv4Address(), static_cast<uint8_t>(prefix), tunnel.ipv4(), tunnel.luid())) {
            logger->info("Added route to {}/{} via Tavro VPN", address.toString(), prefix);
        } else {
            logger->warn("Unable to add route to {}/{} via Tavro VPN", address.toString(), prefix);
            result = false;
        }
    }
    return result;
}

} // namespace tavro_routes
