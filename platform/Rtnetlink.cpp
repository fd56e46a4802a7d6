/*
 * Drives the kernel's IPv4 addresses, routes and links through libnl route sockets, reporting
 * results as win32 codes and recording each failure with setLastError. Each public call opens its
 * own socket with openSocket, builds a libnl object or message, sends it, and releases everything
 * through the unique_ptr deleters on every return path. The table readers fill a libnl cache and
 * copy rows into plain structs with host-order addresses. addIpv4Route and bestIpv4RouteOutside
 * are built on ipv4RouteTable. linkTable also translates kernel link types and states into IANA
 * and IF-MIB numbers.
 */
#include "platform/Rtnetlink.h"

#include "platform/LastError.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/rtnetlink.h>
#include <memory>
#include <net/if.h>
#include <net/if_arp.h>
#include <netlink/attr.h>
#include <netlink/errno.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>
#include <string_view>
#include <unistd.h>

namespace platform {

namespace {

// These deleters let unique_ptr release libnl objects through the library's own free or put calls,
// so an early return in the functions below drops whatever was taken.
struct SocketDeleter {
    void operator()(nl_sock* sock) const { nl_socket_free(sock); }
};
struct AddrDeleter {
    void operator()(nl_addr* addr) const { nl_addr_put(addr); }
};
struct RtnlAddrDeleter {
    void operator()(rtnl_addr* addr) const { rtnl_addr_put(addr); }
};
struct LinkDeleter {
    void operator()(rtnl_link* link) const { rtnl_link_put(link); }
};
struct RouteDeleter {
    void operator()(rtnl_route* route) const { rtnl_route_put(route); }
};
struct CacheDeleter {
    void operator()(nl_cache* cache) const { nl_cache_free(cache); }
};

using Socket = std::unique_ptr<nl_sock, SocketDeleter>;
using Addr = std::unique_ptr<nl_addr, AddrDeleter>;

// Maps a libnl error onto a win32 code, taking it either negative (as libnl returns it) or
// positive; any code not listed becomes GenFailure. For example, -NLE_EXIST from an exclusive add
// gives ObjectAlreadyExists.
uint32_t win32FromNl(int nlError) {
    switch (nlError < 0 ? -nlError : nlError) {
    case 0:
        return win32::Success;
    case NLE_EXIST:
        return win32::ObjectAlreadyExists;
    case NLE_OBJ_NOTFOUND:
    case NLE_NODEV:
    case NLE_NOADDR:
        return win32::NotFound;
    case NLE_PERM:
    case NLE_NOACCESS:
        return win32::AccessDenied;
    case NLE_INVAL:
    case NLE_RANGE:
    case NLE_AF_NOSUPPORT:
        return win32::InvalidParameter;
    case NLE_NOMEM:
        return win32::NotEnoughMemory;
    case NLE_AGAIN:
    case NLE_BUSY:
        return win32::Busy;
    case NLE_OPNOTSUPP:
        return win32::NotSupported;
    default:
        return win32::GenFailure;
    }
}

// Records code as the last error and returns it, so callers can end with return fail(x).
uint32_t fail(uint32_t code) {
    setLastError(code);
    return code;
}

uint32_t failNl(int nlError) {
    return fail(win32FromNl(nlError));
}

// A route socket bound in the calling thread's namespace; null with the last error set on failure.
Socket openSocket() {
    Socket sock(nl_socket_alloc());
    if (!sock) {
        setLastError(win32::NotEnoughMemory);
        return nullptr;
    }
    const int rc = nl_connect(sock.get(), NETLINK_ROUTE);
    if (rc < 0) {
        failNl(rc);
        return nullptr;
    }
    return sock;
}

// Builds an AF_INET address from a host-order value, converted with htonl to the network byte
// order the kernel keeps. The result is null when libnl cannot allocate, and callers treat that as
// out of memory.
Addr ipv4Addr(uint32_t hostOrder, int prefixLength) {
    const uint32_t network = htonl(hostOrder);
    Addr addr(nl_addr_build(AF_INET, &network, sizeof(network)));
    if (addr) {
        nl_addr_set_prefixlen(addr.get(), prefixLength);
    }
    return addr;
}

// Reads back a 4-byte IPv4 address in host order. A null address, another family or another length
// gives 0, so an absent route destination reads as 0.0.0.0.
uint32_t hostOrderOf(const nl_addr* addr) {
    if (addr == nullptr || nl_addr_get_family(addr) != AF_INET || nl_addr_get_len(addr) != 4) {
        return 0;
    }
    uint32_t network = 0;
    std::memcpy(&network, nl_addr_get_binary_addr(addr), sizeof(network));
    return ntohl(network);
}

bool validPrefix(int prefixLength) {
    return prefixLength >= 0 && prefixLength <= 32;
}

} // namespace

// Adds address/prefixLength to interface ifIndex, returning Success or the failing win32 code,
// which is also left as the last error.
uint32_t addIpv4Address(int ifIndex, uint32_t address, int prefixLength) {
    // An address needs a network of its own: /0 is refused here as Windows refuses it, not left to the library.
    if (address == 0 || prefixLength < 1 || !validPrefix(prefixLength)) {
        return fail(win32::InvalidParameter);
    }
    const Socket sock = openSocket();
    if (!sock) {
        return getLastError();
    }
    std::unique_ptr<rtnl_addr, RtnlAddrDeleter> row(rtnl_addr_alloc());
    const Addr local = ipv4Addr(address, prefixLength);
    if (!row || !local) {
        return fail(win32::NotEnoughMemory);
    }
    rtnl_addr_set_ifindex(row.get(), ifIndex);
    rtnl_addr_set_family(row.get(), AF_INET);
    rtnl_addr_set_local(row.get(), local.get());
    rtnl_addr_set_prefixlen(row.get(), prefixLength);
    // NLM_F_EXCL makes an address that is already present fail with ObjectAlreadyExists instead of
    // being replaced.
    const int rc = rtnl_addr_add(sock.get(), row.get(), NLM_F_EXCL);
    return rc < 0 ? failNl(rc) : win32::Success;
}

// The link is read from the kernel first because rtnl_link_change takes the target from the
// original object. status.read separates a failed socket open or lookup from status.write, which
// records a failed allocation or change.
LinkChangeStatus setLinkMtuAndUp(int ifIndex, uint32_t mtu) {
    LinkChangeStatus status;
    const Socket sock = openSocket();
    if (!sock) {
        status.read = getLastError();
        return status;
    }
    rtnl_link* current = nullptr;
    int rc = rtnl_link_get_kernel(sock.get(), ifIndex, nullptr, &current);
    if (rc < 0) {
        status.read = failNl(rc);
        return status;
    }
    std::unique_ptr<rtnl_link, LinkDeleter> original(current);
    std::unique_ptr<rtnl_link, LinkDeleter> change(rtnl_link_alloc());
    if (!change) {
        status.write = fail(win32::NotEnoughMemory);
        return status;
    }
    rtnl_link_set_mtu(change.get(), mtu);
    // Only IFF_UP is named in the change; other flags stay as the kernel has them.
    rtnl_link_set_flags(change.get(), IFF_UP);
    rc = rtnl_link_change(sock.get(), original.get(), change.get(), 0);
    if (rc < 0) {
        status.write = failNl(rc);
    }
    return status;
}

// Uses the same read-then-change sequence as setLinkMtuAndUp, with the alias as the only changed
// attribute.
uint32_t setLinkAlias(int ifIndex, const std::string& alias) {
    const Socket sock = openSocket();
    if (!sock) {
        return getLastError();
    }
    rtnl_link* current = nullptr;
    int rc = rtnl_link_get_kernel(sock.get(), ifIndex, nullptr, &current);
    if (rc < 0) {
        return failNl(rc);
    }
    std::unique_ptr<rtnl_link, LinkDeleter> original(current);
    std::unique_ptr<rtnl_link, LinkDeleter> change(rtnl_link_alloc());
    if (!change) {
        return fail(win32::NotEnoughMemory);
    }
    rtnl_link_set_ifalias(change.get(), alias.c_str());
    rc = rtnl_link_change(sock.get(), original.get(), change.get(), 0);
    return rc < 0 ? failNl(rc) : win32::Success;
}

bool disableIpv6(const std::string& ifName) {
    // ifName goes into the sysctl path as given; an unknown interface fails at open with its
    // errno.
    const std::string path = "/proc/sys/net/ipv6/conf/" + ifName + "/disable_ipv6";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    const bool written = ::write(fd, "1", 1) == 1;
    // errno is saved before close so that close cannot overwrite the write's error.
    const int error = errno;
    ::close(fd);
    if (!written) {
        setLastErrorFromErrno(error);
    }
    return written;
}

namespace {

// Builds a libnl route from every field of route, with one next hop through route.ifIndex. When
// nextHop is nonzero, it is added as that hop's /32 gateway. On failure it returns null with
// status and the last error set. The hop is freed by hand until rtnl_route_add_nexthop passes it
// to the route.
std::unique_ptr<rtnl_route, RouteDeleter> routeObject(const Ipv4Route& route, uint32_t& status) {
    std::unique_ptr<rtnl_route, RouteDeleter> object(rtnl_route_alloc());
    const Addr dst = ipv4Addr(route.destination, route.prefixLength);
    rtnl_nexthop* hop = rtnl_route_nh_alloc();
    if (!object || !dst || hop == nullptr) {
        if (hop != nullptr) {
            rtnl_route_nh_free(hop);
        }
        status = fail(win32::NotEnoughMemory);
        return nullptr;
    }
    rtnl_route_set_family(object.get(), AF_INET);
    rtnl_route_set_table(object.get(), route.table);
    rtnl_route_set_protocol(object.get(), route.protocol);
    rtnl_route_set_scope(object.get(), route.scope);
    rtnl_route_set_type(object.get(), route.type);
    rtnl_route_set_priority(object.get(), route.metric);
    rtnl_route_set_dst(object.get(), dst.get());
    rtnl_route_nh_set_ifindex(hop, route.ifIndex);
    if (route.nextHop != 0) {
        const Addr gateway = ipv4Addr(route.nextHop, 32);
        if (!gateway) {
            rtnl_route_nh_free(hop);
            status = fail(win32::NotEnoughMemory);
            return nullptr;
        }
        rtnl_route_nh_set_gateway(hop, gateway.get());
    }
    rtnl_route_add_nexthop(object.get(), hop); // the route owns the hop from here on
    status = win32::Success;
    return object;
}

} // namespace

uint32_t addIpv4RouteExclusive(const Ipv4Route& route) {
    if (!validPrefix(route.prefixLength) || route.ifIndex <= 0) {
        return fail(win32::InvalidParameter);
    }
    const Socket sock = openSocket();
    if (!sock) {
        return getLastError();
    }
    Ipv4Route row = route;
    row.table = RT_TABLE_MAIN;
    row.protocol = route.protocol != 0 ? route.protocol : RTPROT_STATIC;
    row.scope = route.nextHop != 0 ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    row.type = RTN_UNICAST;
    uint32_t status = 0;
    const auto object = routeObject(row, status);
    if (!object) {
        return status;
    }
    const int rc = rtnl_route_add(sock.get(), object.get(), NLM_F_EXCL);
    return rc < 0 ? failNl(rc) : win32::Success;
}

// After ObjectAlreadyExists, the table is read to tell the caller's own route from a clashing one.
// Only a row matching destination, prefix, metric and interface keeps ObjectAlreadyExists;
// anything else, including a failed table read, becomes AlreadyExists.
uint32_t addIpv4Route(const Ipv4Route& route) {
    const uint32_t status = addIpv4RouteExclusive(route);
    if (status != win32::ObjectAlreadyExists) {
        return status;
    }
    // The kernel keys a route by prefix and metric alone: only the interface's own row is "already there".
    const auto table = ipv4RouteTable();
    const bool own = table && std::any_of(table->begin(), table->end(), [&](const Ipv4Route& existing) {
                         return existing.destination == route.destination &&
                                existing.prefixLength == route.prefixLength && existing.metric == route.metric &&
                                existing.ifIndex == route.ifIndex;
                     });
    return fail(own ? win32::ObjectAlreadyExists : win32::AlreadyExists);
}

std::optional<Ipv4Route> bestIpv4RouteOutside(uint32_t destination, int excludedIfIndex) {
    const auto table = ipv4RouteTable();
    if (!table) {
        return std::nullopt;
    }
    const Ipv4Route* best = nullptr;
    for (const Ipv4Route& route : *table) {
        // /0 is handled apart because shifting a 32-bit value by 32 is undefined; /24 gives
        // 0xffffff00.
        const uint32_t mask = route.prefixLength == 0 ? 0 : 0xffffffffu << (32 - route.prefixLength);
        if (route.protocol == agentRouteProtocol || (route.ifIndex == excludedIfIndex && route.ifIndex != 0) ||
            (route.destination & mask) != (destination & mask)) {
            continue;
        }
        if (best == nullptr || route.prefixLength > best->prefixLength ||
            (route.prefixLength == best->prefixLength && route.metric < best->metric)) {
            best = &route;
        }
    }
    // A blackhole, unreachable or prohibit route that matches best makes the address unreachable.
    if (best == nullptr || best->type != RTN_UNICAST || best->ifIndex <= 0) {
        setLastError(win32::NotFound);
        return std::nullopt;
    }
    return *best;
}

// Dumps the kernel's IPv4 routes and keeps only main-table rows, copying the first next hop's
// interface and gateway. A route with no next hop keeps Ipv4Route's defaults for those fields.
// Returns nullopt with the last error set when the socket or the dump fails.
std::optional<std::vector<Ipv4Route>> ipv4RouteTable() {
    const Socket sock = openSocket();
    if (!sock) {
        return std::nullopt;
    }
    nl_cache* raw = nullptr;
    const int rc = rtnl_route_alloc_cache(sock.get(), AF_INET, 0, &raw);
    if (rc < 0) {
        failNl(rc);
        return std::nullopt;
    }
    std::unique_ptr<nl_cache, CacheDeleter> cache(raw);
    std::vector<Ipv4Route> rows;
    for (nl_object* obj = nl_cache_get_first(cache.get()); obj != nullptr; obj = nl_cache_get_next(obj)) {
        auto* route = reinterpret_cast<rtnl_route*>(obj);
        if (rtnl_route_get_family(route) != AF_INET || rtnl_route_get_table(route) != RT_TABLE_MAIN) {
            continue;
        }
        Ipv4Route row;
        const nl_addr* dst = rtnl_route_get_dst(route);
        row.destination = hostOrderOf(dst);
        // A route with no destination attribute reads as prefix 0, like a default route.
        row.prefixLength = static_cast<uint8_t>(dst != nullptr ? nl_addr_get_prefixlen(dst) : 0);
        row.metric = rtnl_route_get_priority(route);
        row.table = rtnl_route_get_table(route);
        row.protocol = rtnl_route_get_protocol(route);
        row.scope = rtnl_route_get_scope(route);
        row.type = rtnl_route_get_type(route);
        if (rtnl_route_get_nnexthops(route) > 0) {
            rtnl_nexthop* hop = rtnl_route_nexthop_n(route, 0);
            row.ifIndex = rtnl_route_nh_get_ifindex(hop);
            row.nextHop = hostOrderOf(rtnl_route_nh_get_gateway(hop));
        }
        rows.push_back(row);
    }
    return rows;
}

// Deletes the route that routeObject builds from route exactly as given, with no defaults filled
// in for table, protocol, scope or type as addIpv4RouteExclusive does.
uint32_t deleteIpv4Route(const Ipv4Route& route) {
    const Socket sock = openSocket();
    if (!sock) {
        return getLastError();
    }
    uint32_t status = 0;
    const auto object = routeObject(route, status);
    if (!object) {
        return status;
    }
    const int rc = rtnl_route_delete(sock.get(), object.get(), 0);
    return rc < 0 ? failNl(rc) : win32::Success;
}

// Sends a hand-built RTM_DELROUTE naming only destination, prefix length, main table and output
// interface, since routeObject would always send a metric, scope and protocol. A prefix over 32 or
// an interface index of 0 or below is refused before anything is sent.
uint32_t deleteIpv4RouteOnInterface(uint32_t destination, uint8_t prefixLength, int ifIndex) {
    if (!validPrefix(prefixLength) || ifIndex <= 0) {
        return fail(win32::InvalidParameter);
    }
    const Socket sock = openSocket();
    if (!sock) {
        return getLastError();
    }
    // The kernel takes an unset protocol, scope and type, and an absent metric and gateway, as "any", and deletes
    // the first route of the prefix (lowest metric first) whose first next hop leaves through the interface.
    std::unique_ptr<nl_msg, decltype(&nlmsg_free)> msg(nlmsg_alloc_simple(RTM_DELROUTE, 0), &nlmsg_free);
    if (!msg) {
        return fail(win32::NotEnoughMemory);
    }
    rtmsg header{};
    header.rtm_family = AF_INET;
    header.rtm_dst_len = prefixLength;
    header.rtm_table = RT_TABLE_MAIN;
    header.rtm_protocol = RTPROT_UNSPEC;
    header.rtm_scope = RT_SCOPE_NOWHERE;
    header.rtm_type = RTN_UNSPEC;
    const uint32_t network = htonl(destination);
    if (nlmsg_append(msg.get(), &header, sizeof(header), NLMSG_ALIGNTO) < 0 ||
        nla_put(msg.get(), RTA_DST, sizeof(network), &network) < 0 ||
        nla_put_u32(msg.get(), RTA_OIF, static_cast<uint32_t>(ifIndex)) < 0) {
        return fail(win32::NotEnoughMemory);
    }
    // nl_wait_for_ack waits for the kernel's answer, so a refused delete returns its error here;
    // when no route matches, that error is normally mapped to NotFound.
    int rc = nl_send_auto(sock.get(), msg.get());
    if (rc >= 0) {
        rc = nl_wait_for_ack(sock.get());
    }
    return rc < 0 ? failNl(rc) : win32::Success;
}

// Returns at most one index. An unknown name gives an empty vector without setting the last error.
std::vector<int> linkIndexesByName(const std::string& name) {
    std::vector<int> indexes;
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index != 0) {
        indexes.push_back(static_cast<int>(index));
    }
    return indexes;
}

// The link is named by index alone; the kernel refuses links it cannot delete, and that error
// comes back through failNl.
uint32_t deleteLink(int ifIndex) {
    const Socket sock = openSocket();
    if (!sock) {
        return getLastError();
    }
    std::unique_ptr<rtnl_link, LinkDeleter> link(rtnl_link_alloc());
    if (!link) {
        return fail(win32::NotEnoughMemory);
    }
    rtnl_link_set_ifindex(link.get(), ifIndex);
    const int rc = rtnl_link_delete(sock.get(), link.get());
    return rc < 0 ? failNl(rc) : win32::Success;
}

} // namespace platform

namespace platform {

namespace {

// Maps the kernel's ARP hardware type to an IANA ifType. Ethernet-framed links with a wireless or
// phy80211 entry in sysfs count as 802.11 (71), and other Ethernet links as 6; unlisted types give
// 0. Filesystem errors are ignored and read as not wireless.
uint32_t systemIfType(unsigned arpType, const std::string& name) {
    switch (arpType) {
    case ARPHRD_ETHER: {
        std::error_code ignored;
        const auto sys = std::filesystem::path("/sys/class/net") / name;
        const bool wireless =
            std::filesystem::exists(sys / "wireless", ignored) || std::filesystem::exists(sys / "phy80211", ignored);
        return wireless ? 71 : 6;
    }
    case ARPHRD_LOOPBACK:
        return 24;
    case ARPHRD_PPP:
        return 23;
    case ARPHRD_NONE:
        return 53;
    case ARPHRD_TUNNEL:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
        return 131;
    default:
        return 0;
    }
}

// RFC 2863 operational states as the kernel numbers them (linux/if.h clashes with net/if.h).
enum OperState : uint8_t {
    IF_OPER_UNKNOWN = 0,
    IF_OPER_NOTPRESENT = 1,
    IF_OPER_DOWN = 2,
    IF_OPER_LOWERLAYERDOWN = 3,
    IF_OPER_TESTING = 4,
    IF_OPER_DORMANT = 5,
    IF_OPER_UP = 6,
};

// Maps kernel operational states to IF-MIB ifOperStatus (1 up, 2 down, 3 testing, 4 unknown, 5
// dormant, 6 notPresent, 7 lowerLayerDown). A link the driver leaves UNKNOWN counts as up only
// when both IFF_UP and IFF_RUNNING are set. A state outside the list gives 100 plus its value, so
// 9 gives 109.
uint32_t systemOperStatus(uint8_t operState, unsigned flags) {
    switch (operState) {
    case IF_OPER_UP:
        return 1;
    case IF_OPER_DOWN:
        return 2;
    case IF_OPER_TESTING:
        return 3;
    case IF_OPER_UNKNOWN:
        return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0 ? 1 : 4;
    case IF_OPER_DORMANT:
        return 5;
    case IF_OPER_NOTPRESENT:
        return 6;
    case IF_OPER_LOWERLAYERDOWN:
        return 7;
    default:
        return 100u + operState;
    }
}

} // namespace

// Maps a Linux route protocol to the route protocol numbers used on the Windows side (2 local, 3
// network management, 4 ICMP redirect, then RIP, IS-IS, OSPF and BGP). Any other protocol gives
// nullopt.
std::optional<uint32_t> systemRouteProtocol(uint8_t linuxProtocol) {
    switch (linuxProtocol) {
    case RTPROT_KERNEL:
        return 2;
    case RTPROT_BOOT:
    case RTPROT_STATIC:
    case RTPROT_DHCP:
    case agentRouteProtocol: // added by the agent as any program adds a route on Windows
        return 3;
    case RTPROT_REDIRECT:
        return 4;
    case RTPROT_RIP:
        return 8;
    case RTPROT_ISIS:
        return 9;
    case RTPROT_OSPF:
        return 13;
    case RTPROT_BGP:
        return 14;
    default:
        return std::nullopt;
    }
}

// Dumps every link of any family and sorts the rows by index. Name, alias and kind are copied only
// when present and otherwise stay empty. The hardware address is copied byte for byte at the
// length libnl reports.
std::optional<std::vector<LinkInfo>> linkTable() {
    const Socket sock = openSocket();
    if (!sock) {
        return std::nullopt;
    }
    nl_cache* raw = nullptr;
    const int rc = rtnl_link_alloc_cache(sock.get(), AF_UNSPEC, &raw);
    if (rc < 0) {
        failNl(rc);
        return std::nullopt;
    }
    std::unique_ptr<nl_cache, CacheDeleter> cache(raw);
    std::vector<LinkInfo> links;
    for (nl_object* obj = nl_cache_get_first(cache.get()); obj != nullptr; obj = nl_cache_get_next(obj)) {
        auto* link = reinterpret_cast<rtnl_link*>(obj);
        LinkInfo info;
        info.index = rtnl_link_get_ifindex(link);
        if (const char* name = rtnl_link_get_name(link)) {
            info.name = name;
        }
        if (const char* alias = rtnl_link_get_ifalias(link)) {
            info.alias = alias;
        }
        if (const char* kind = rtnl_link_get_type(link)) {
            info.kind = kind;
        }
        info.ifType = systemIfType(rtnl_link_get_arptype(link), info.name);
        info.operStatus = systemOperStatus(rtnl_link_get_operstate(link), rtnl_link_get_flags(link));
        info.mtu = rtnl_link_get_mtu(link);
        if (nl_addr* hw = rtnl_link_get_addr(link)) {
            const auto* bytes = static_cast<const uint8_t*>(nl_addr_get_binary_addr(hw));
            info.hardwareAddress.assign(bytes, bytes + nl_addr_get_len(hw));
        }
        links.push_back(std::move(info));
    }
    std::sort(links.begin(), links.end(), [](const LinkInfo& a, const LinkInfo& b) { return a.index < b.index; });
    return links;
}

// Dumps all addresses and keeps the IPv4 ones, one row per address, so an interface with two
// addresses gives two rows; the rows stay in the cache's order.
std::optional<std::vector<Ipv4AddressInfo>> ipv4AddressTable() {
    const Socket sock = openSocket();
    if (!sock) {
        return std::nullopt;
    }
    nl_cache* raw = nullptr;
    const int rc = rtnl_addr_alloc_cache(sock.get(), &raw);
    if (rc < 0) {
        failNl(rc);
        return std::nullopt;
    }
    std::unique_ptr<nl_cache, CacheDeleter> cache(raw);
    std::vector<Ipv4AddressInfo> addresses;
    for (nl_object* obj = nl_cache_get_first(cache.get()); obj != nullptr; obj = nl_cache_get_next(obj)) {
        auto* addr = reinterpret_cast<rtnl_addr*>(obj);
        if (rtnl_addr_get_family(addr) != AF_INET) {
            continue;
        }
        Ipv4AddressInfo info;
        info.ifIndex = rtnl_addr_get_ifindex(addr);
        info.address = hostOrderOf(rtnl_addr_get_local(addr));
        info.prefixLength = static_cast<uint8_t>(rtnl_addr_get_prefixlen(addr));
        addresses.push_back(info);
    }
    return addresses;
}

} // namespace platform
