#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

// A copy of the IPv4 forward table for one change of routes: read when first asked, then kept current with what
// is added and deleted through it, so that a change of many routes reads the table once, not once per route.
// What others change meanwhile is seen after `forget`.
class ForwardTable {
public:
    // True when an interface other than the given one holds a route to exactly that prefix, whatever its metric
    // (false when the table cannot be read).
    bool otherInterfaceHolds(uint32_t destination, uint8_t prefixLength, int interfaceLuid);
    // True when the interface holds a route to exactly that prefix with that metric.
    bool interfaceHolds(uint32_t destination, uint8_t prefixLength, uint32_t metric, int interfaceLuid);
    void added(uint32_t destination, uint8_t prefixLength, uint32_t metric, int interfaceLuid);
    // The interface's route of that prefix with the lowest metric is gone.
    void deleted(uint32_t destination, uint8_t prefixLength, int interfaceLuid);
    // The next question reads the table again.
    void forget() { m_rows.reset(); }

private:
    struct Row {
        int interfaceLuid = 0;
        uint32_t metric = 0;
    };
    using Rows = std::multimap<std::pair<uint32_t, uint8_t>, Row>;
    Rows* rows();

    std::optional<Rows> m_rows;
};

// One IPv4 route through the tunnel interface (addresses in host byte order), metric 0. True when the route is
// there afterwards (one this interface already held counts); false with the last error set otherwise: 183 when
// another interface holds that prefix with that metric, so that the route would not take effect. The table is
// asked only when the prefix is taken.
bool addWindowsRoute(uint32_t destination, uint8_t prefixLength, uint32_t nextHop, int interfaceLuid,
                     ForwardTable& table);

// Deletes the first route of the interface with that destination and prefix length (the next hop is not
// compared), by its key. False when there is none or the deletion fails.
bool deleteWindowsRoute(uint32_t destination, uint8_t prefixLength, int interfaceLuid, ForwardTable& table);

// True when an interface other than the given one holds a route to exactly that prefix, whatever its metric.
bool otherInterfaceHoldsRoute(uint32_t destination, uint8_t prefixLength, int interfaceLuid, ForwardTable& table);

// How the system reaches an address now: the interface and the next hop (0 when on-link).
struct RoutePath {
    int interfaceLuid = 0;
    uint32_t nextHop = 0;
};
// How the address is reached apart from the given interface and apart from the agent's own marked routes (which
// may be leftovers of a run that ended without tear-down): none with the last error set when it cannot be.
std::optional<RoutePath> bestWindowsRoute(uint32_t destination, int excludedInterfaceLuid);

// A host route that keeps an address on a path outside the tunnel, marked as the agent's own.
enum class HostRoute {
    Added,   // added now
    Adopted, // the agent's own from an earlier run, on that path, or replaced when on another: it is this run's now
    Foreign, // someone else's host route to the address: it decides, and is not the agent's to remove
    Failed,  // the last error says why
};
HostRoute addHostRoute(uint32_t destination, const RoutePath& path);
// Deletes the agent's host route to that address; false when there is none or the deletion fails.
bool deleteHostRoute(uint32_t destination, const RoutePath& path);

// Deletes every host route marked as the agent's own; the destinations of those deleted, in table order.
// Failures set the last error and leave the route in the table.
std::vector<uint32_t> deleteAgentHostRoutes();
