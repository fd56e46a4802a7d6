/*
 * Adds and deletes IPv4 routes of the tunnel interface, and agent-marked host routes that keep
 * addresses outside the tunnel; failures are reported through the thread's last error.
 * ForwardTable caches the route table as a multimap keyed by destination and prefix length, and
 * the interface-route functions update it after each successful change rather than rereading. The
 * host-route functions read the live table each time and tell the agent's rows apart by
 * agentRouteProtocol.
 */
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

// Deletes the first row of the table that `match` accepts; NotFound when none does. Reads the whole table: for
// the one route of a kind, not for a list of them.
template <typename Match> bool deleteFirstRoute(Match match) {
    const auto table = platform::ipv4RouteTable();
    if (!table) {
        return false;
    }
    const auto row = std::find_if(table->begin(), table->end(), match);
    if (row == table->end()) {
        // Sets NotFound so that a false return always comes with a last error, even when no system
        // call failed.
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

ForwardTable::Rows* ForwardTable::rows() {
    // Built at most once until forget(); a failed read leaves m_rows empty, so the next call tries
    // again.
    if (!m_rows) {
        const auto table = platform::ipv4RouteTable();
        if (!table) {
            return nullptr;
        }
        Rows rows;
        for (const platform::Ipv4Route& route : *table) {
            // Every row is kept, including several for one prefix on different interfaces or
            // metrics, which is why the cache is a multimap.
            rows.emplace(std::make_pair(route.destination, route.prefixLength), Row{route.ifIndex, route.metric});
        }
        m_rows = std::move(rows);
    }
    return &*m_rows;
}

bool ForwardTable::otherInterfaceHolds(uint32_t destination, uint8_t prefixLength, int interfaceLuid) {
    const Rows* table = rows();
    if (table == nullptr) {
        return false;
    }
    const auto [first, last] = table->equal_range({destination, prefixLength});
    return std::any_of(first, last, [&](const auto& row) { return row.second.interfaceLuid != interfaceLuid; });
}

bool ForwardTable::interfaceHolds(uint32_t destination, uint8_t prefixLength, uint32_t metric, int interfaceLuid) {
    const Rows* table = rows();
    if (table == nullptr) {
        return false;
    }
    const auto [first, last] = table->equal_range({destination, prefixLength});
    return std::any_of(first, last, [&](const auto& row) {
        return row.second.interfaceLuid == interfaceLuid && row.second.metric == metric;
    });
}

void ForwardTable::added(uint32_t destination, uint8_t prefixLength, uint32_t metric, int interfaceLuid) {
    // Without a cached copy nothing is recorded: the next question reads the real table, which
    // already has the route.
    if (m_rows) {
        m_rows->emplace(std::make_pair(destination, prefixLength), Row{interfaceLuid, metric});
    }
}

void ForwardTable::deleted(uint32_t destination, uint8_t prefixLength, int interfaceLuid) {
    if (!m_rows) {
        return;
    }
    const auto [first, last] = m_rows->equal_range({destination, prefixLength});
    auto gone = last;
    for (auto row = first; row != last; ++row) {
        // Keeps the interface's row with the lowest metric; with metrics 0 and 10 the metric-0 row
        // is erased, and on equal metrics the first such row wins.
        if (row->second.interfaceLuid == interfaceLuid && (gone == last || row->second.metric < gone->second.metric)) {
            gone = row;
        }
    }
    if (gone != last) {
        m_rows->erase(gone);
    }
}

bool addWindowsRoute(uint32_t destination, uint8_t prefixLength, uint32_t nextHop, int interfaceLuid,
                     ForwardTable& table) {
    logger->trace("addWindowsRoute");
    platform::Ipv4Route row;
    row.destination = destination;
    row.prefixLength = prefixLength;
    row.nextHop = nextHop;
    row.ifIndex = interfaceLuid;
    row.metric = 0;
    const uint32_t status = platform::addIpv4RouteExclusive(row);
    if (status == platform::win32::Success) {
        table.added(destination, prefixLength, row.metric, interfaceLuid);
        return true;
    }
    if (status != platform::win32::ObjectAlreadyExists) {
        platform::setLastError(status);
        return false;
    }
    // The system keys a route by its prefix and metric alone: only the interface's own row is already there.
    if (table.interfaceHolds(destination, prefixLength, row.metric, interfaceLuid)) {
        return true;
    }
    // AlreadyExists marks a prefix taken by another interface's row, so callers can tell that case
    // from other failures of the addition.
    platform::setLastError(platform::win32::AlreadyExists);
    return false;
}

bool deleteWindowsRoute(uint32_t destination, uint8_t prefixLength, int interfaceLuid, ForwardTable& table) {
    logger->trace("deleteWindowsRoute");
    const uint32_t status = platform::deleteIpv4RouteOnInterface(destination, prefixLength, interfaceLuid);
    if (status != platform::win32::Success) {
        platform::setLastError(status);
        return false;
    }
    // The cache is changed only after the system has deleted the route, so a failed deletion
    // leaves the cached row in place.
    table.deleted(destination, prefixLength, interfaceLuid);
    return true;
}

bool otherInterfaceHoldsRoute(uint32_t destination, uint8_t prefixLength, int interfaceLuid, ForwardTable& table) {
    return table.otherInterfaceHolds(destination, prefixLength, interfaceLuid);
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
    // This protocol mark is what later lets addHostRoute, deleteHostRoute and
    // deleteAgentHostRoutes recognise the row as the agent's own.
    row.protocol = platform::agentRouteProtocol;
    const uint32_t status = platform::addIpv4Route(row);
    if (status == platform::win32::Success) {
        return HostRoute::Added;
    }
    // Both "exists" codes mean a route to the address is already there; any other status is a
    // failure of the addition itself.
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
    // Same interface and next hop: the leftover already does this run's job and is kept as it is.
    if (existing->ifIndex == path.interfaceLuid && existing->nextHop == path.nextHop) {
        return HostRoute::Adopted;
    }
    // The agent's own leftover on a path that is no longer the way: replaced, or it would keep the gateway from
    // the path it has now.
    const uint32_t deleted = platform::deleteIpv4Route(*existing);
    // If the deletion succeeds but the new addition fails, the address is left with no host route
    // and Failed is returned.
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
        // Only /32 rows with the agent's mark are touched; rows of other protocols stay, whatever
        // they point at.
        if (route.protocol != platform::agentRouteProtocol || route.prefixLength != 32) {
            continue;
        }
        const uint32_t status = platform::deleteIpv4Route(route);
        // Each failure overwrites the last error, so after the loop it holds the status of the
        // most recent failure only.
        if (status == platform::win32::Success) {
            deleted.push_back(route.destination);
        } else {
            platform::setLastError(status);
        }
    }
    return deleted;
}
