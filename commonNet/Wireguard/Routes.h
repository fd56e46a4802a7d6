#pragma once

#include <QHostAddress>
#include <string>
#include <utility>
#include <vector>

class Tunnel;

namespace tavro_routes {

// IPv4 networks (address, prefix length) in the order the gateway sent them.
using RouteList = std::vector<std::pair<QHostAddress, int>>;

// Orders routes by the address as a number, then by the prefix length. Entries that are not IPv4 all read as
// address 0; they are kept apart from 0.0.0.0 (and from each other) so that the difference never folds an
// IPv6 or unparsable entry into a real IPv4 route.
struct PairComparator {
    bool operator()(const std::pair<QHostAddress, int>& left, const std::pair<QHostAddress, int>& right) const;
};

// Brings the adapter's routes from `currentRoutes` to `newRoutes` (removals first, then additions). True when
// every addition succeeded; only then does `currentRoutes` become a copy of `newRoutes`.
bool setRoutes(const RouteList& newRoutes, RouteList& currentRoutes, const Tunnel& tunnel);

// "[ a/p; b/q; ]"
std::string routesToString(const RouteList& routes);

// False when an addition failed; failed removals are only logged.
bool addAndRemoveRoutes(const RouteList& routesToAdd, const RouteList& routesToRemove, const Tunnel& tunnel);

} // namespace tavro_routes
