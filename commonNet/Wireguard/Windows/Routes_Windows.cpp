#include "Wireguard/Windows/Routes_Windows.h"

#include "Logger.h"
#include "platform/LastError.h"
#include "platform/Rtnetlink.h"

#include <algorithm>

TAVRO_UNIT_LOGGER(logger);

namespace {

// The host route that an addition with the metric 0 collides with.
std::optional<platform::Ipv4Route> hostRouteRow(uint32_t destination) {
    const auto table = platform::ipv4RouteTable();
    if (!table) {
        return std::nullopt;
    }
    const auto row = std::find_if(table->begin(), table->end(), [&](const platform::Ipv4Route& route) {
        return route.destination == destination && route.prefixLength == 32 && route.metric == 0;
    });
    return row == table->end() ? std::nullopt : std::optional<platform::Ipv4Route>(*row);
}

// Deletes the first row of the table that `match` accepts; NotFound when none does.
template <typename Match> bool deleteFirstRoute(Match match) {
    const auto table = platform::ipv4RouteTable();
    if (!table) {
        return false;
    }
    const auto row = std::find_if(table->begin(), table->end(), match);
    if (row == table->end()) {
        platform::setLastError(platform::win32::NotFound);
        return false;
    }
    const uint32_t status = platform::deleteIpv4Route(*row);
    if (status != platform::win32::Success) {
        platform::setLastError(status);
        return false;
    }
    return true;
}

} // namespace

bool addWindowsRoute(uint32_t destination, uint8_t prefixLength, uint32_t nextHop, int interfaceLuid) {
    logger->trace("addWindowsRoute");
    platform::Ipv4Route row;
    row.destination = destination;
    row.prefixLength = prefixLength;
    row.nextHop = nextHop;
    row.ifIndex = interfaceLuid;
    row.metric = 0;
    const uint32_t status = platform::addIpv4Route(row);
    if (status == platform::win32::Success || status == platform::win32::ObjectAlreadyExists) {
        return true;
    }
    platform::setLastError(status);
    return false;
}

bool deleteWindowsRoute(uint32_t destination, uint8_t prefixLength, int interfaceLuid) {
    logger->trace("deleteWindowsRoute");
    return deleteFirstRoute([&](const platform::Ipv4Route& route) {
        return route.destination == destination && route.prefixLength == prefixLength && route.ifIndex == interfaceLuid;
    });
}

bool otherInterfaceHoldsRoute(uint32_t destination, uint8_t prefixLength, int interfaceLuid) {
    const auto table = platform::ipv4RouteTable();
    return table && std::any_of(table->begin(), table->end(), [&](const platform::Ipv4Route& route) {
               return route.destination == destination && route.prefixLength == prefixLength &&
                      route.ifIndex != interfaceLuid;
           });
}

std::optional<RoutePath> bestWindowsRoute(uint32_t destination, int excludedInterfaceLuid) {
    const auto route = platform::bestIpv4RouteOutside(destination, excludedInterfaceLuid);
    if (!route) {
        return std::nullopt;
    }
    return RoutePath{route->ifIndex, route->nextHop};
}

HostRoute addHostRoute(uint32_t destination, const RoutePath& path) {
    platform::Ipv4Route row;
    row.destination = destination;
    row.prefixLength = 32;
    row.nextHop = path.nextHop;
    row.ifIndex = path.interfaceLuid;
    row.protocol = platform::agentRouteProtocol;
    const uint32_t status = platform::addIpv4Route(row);
    if (status == platform::win32::Success) {
        return HostRoute::Added;
    }
    if (status != platform::win32::ObjectAlreadyExists && status != platform::win32::AlreadyExists) {
        platform::setLastError(status);
        return HostRoute::Failed;
    }
    const auto existing = hostRouteRow(destination);
    if (!existing) {
        platform::setLastError(status);
        return HostRoute::Failed;
    }
    if (existing->protocol != platform::agentRouteProtocol) {
        return HostRoute::Foreign;
    }
    if (existing->ifIndex == path.interfaceLuid && existing->nextHop == path.nextHop) {
        return HostRoute::Adopted;
    }
    // The agent's own leftover on a path that is no longer the way: replaced, or it would keep the gateway from
    // the path it has now.
    const uint32_t deleted = platform::deleteIpv4Route(*existing);
    if (deleted != platform::win32::Success) {
        platform::setLastError(deleted);
        return HostRoute::Failed;
    }
    const uint32_t added = platform::addIpv4Route(row);
    if (added != platform::win32::Success) {
        platform::setLastError(added);
        return HostRoute::Failed;
    }
    return HostRoute::Adopted;
}

bool deleteHostRoute(uint32_t destination, const RoutePath& path) {
    return deleteFirstRoute([&](const platform::Ipv4Route& route) {
        return route.destination == destination && route.prefixLength == 32 &&
               route.protocol == platform::agentRouteProtocol && route.ifIndex == path.interfaceLuid &&
               route.nextHop == path.nextHop;
    });
}

std::vector<uint32_t> deleteAgentHostRoutes() {
    std::vector<uint32_t> deleted;
    const auto table = platform::ipv4RouteTable();
    if (!table) {
        return deleted;
    }
    for (const platform::Ipv4Route& route : *table) {
        if (route.protocol != platform::agentRouteProtocol || route.prefixLength != 32) {
            continue;
        }
        const uint32_t status = platform::deleteIpv4Route(route);
        if (status == platform::win32::Success) {
            deleted.push_back(route.destination);
        } else {
            platform::setLastError(status);
        }
    }
    return deleted;
}
