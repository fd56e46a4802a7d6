#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Interface, address and route changes through rtnetlink. Every call works in the network namespace of the
// calling thread. Status results are 0 on success and a Win32 number otherwise (also set as the last error);
// an object that already exists is 5010.
namespace platform {

struct Ipv4Route {
    uint32_t destination = 0; // host byte order
    uint8_t prefixLength = 0;
    uint32_t nextHop = 0; // host byte order, 0 for none
    int ifIndex = 0;
    uint32_t metric = 0;
    // Kept from the table so that a row read there can be deleted exactly.
    uint32_t table = 0;
    uint8_t protocol = 0;
    uint8_t scope = 0;
    uint8_t type = 0;
};

// Adds a unicast IPv4 address with its on-link prefix to the interface.
uint32_t addIpv4Address(int ifIndex, uint32_t address, int prefixLength);

struct LinkChangeStatus {
    uint32_t read = 0;  // reading the interface's row
    uint32_t write = 0; // writing the change back
};
// Sets the MTU and brings the interface up in one change.
LinkChangeStatus setLinkMtuAndUp(int ifIndex, uint32_t mtu);

// Sets the interface's alias (IFLA_IFALIAS): the tunnel adapter keeps its GUID there.
uint32_t setLinkAlias(int ifIndex, const std::string& alias);

// Switches IPv6 off on the interface (no addresses, no router solicitations).
bool disableIpv6(const std::string& ifName);

// Marks the routes the agent adds outside the tunnel's own interface, so that one left behind by a crash can be
// told from the administrator's.
constexpr uint8_t agentRouteProtocol = 84;

// Adds a unicast route in the main table, static unless the row names a protocol (on-link when there is no next
// hop). 5010 only when that interface already holds the prefix with that metric; 183 when another interface
// holds it (where Windows would add the route and let the lower interface metric decide, Linux keeps one).
uint32_t addIpv4Route(const Ipv4Route& route);

// As addIpv4Route without reading the table to say whose the route in the way is: 5010 whenever the main table
// holds the prefix with that metric already, on whichever interface. For callers that keep a copy of the table.
uint32_t addIpv4RouteExclusive(const Ipv4Route& route);

// The route of the main table the system would take to that address if the interface `excludedIfIndex` and the
// agent's own marked routes were not there: the longest prefix, then the lowest metric. None with the last error
// set when no unicast route is left.
std::optional<Ipv4Route> bestIpv4RouteOutside(uint32_t destination, int excludedIfIndex);

// The IPv4 routes of the main table; none with the last error set on failure.
std::optional<std::vector<Ipv4Route>> ipv4RouteTable();

// Deletes a route read from the table.
uint32_t deleteIpv4Route(const Ipv4Route& route);

// Deletes the first route of the main table to that prefix whose next hop is on that interface, whatever its
// metric, protocol and next hop address, by its key: the table is not read. 1168 when there is none.
uint32_t deleteIpv4RouteOnInterface(uint32_t destination, uint8_t prefixLength, int ifIndex);

// The indexes of the interfaces with that name (at most one per namespace).
std::vector<int> linkIndexesByName(const std::string& name);

uint32_t deleteLink(int ifIndex);

// One network interface as the kernel describes it.
struct LinkInfo {
    int index = 0;
    std::string name;
    std::string alias; // IFLA_IFALIAS, empty when none
    std::string kind;  // the link kind ("tun", "wireguard", "veth"...), empty for a plain device
    // The interface type in the system's numbers: 6 Ethernet (71 when wireless), 24 loopback, 23 PPP, 53 no
    // hardware (tun, wireguard), 131 IP tunnels; 0 for any other kind.
    uint32_t ifType = 0;
    // The operational status in the system's numbers: 1 up, 2 down, 3 testing, 4 unknown (1 for a link that is
    // up and running but says unknown, as loopback and tun do), 5 dormant, 6 not present, 7 lower layer down.
    uint32_t operStatus = 0;
    uint32_t mtu = 0;
    std::vector<uint8_t> hardwareAddress;
};

// Every interface, in index order; none with the last error set on failure.
std::optional<std::vector<LinkInfo>> linkTable();

// The system's route protocol number for a Linux one (kernel 2; boot, static, dhcp, the agent's 3; redirect 4;
// rip 8, is-is 9, ospf 13, bgp 14); none for any other.
std::optional<uint32_t> systemRouteProtocol(uint8_t linuxProtocol);

struct Ipv4AddressInfo {
    int ifIndex = 0;
    uint32_t address = 0; // host byte order
    uint8_t prefixLength = 0;
};

// Every IPv4 address of every interface; none with the last error set on failure.
std::optional<std::vector<Ipv4AddressInfo>> ipv4AddressTable();

} // namespace platform
