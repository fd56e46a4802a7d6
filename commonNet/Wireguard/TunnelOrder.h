#pragma once

#include "Wireguard/Routes.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The gateway's tunnel answer read and checked before anything is built: both tunnel transports take their
// settings from here, and a refusal names what was wrong in a text fit for the log and the user.
namespace tunnel_order {

enum class Kind { Wireguard, Tls };

struct Order {
    uint32_t tunnelIPv4 = 0; // host byte order
    int32_t tunnelPrefix = 0;
    uint16_t serverPort = 0;
    std::string publicKey;          // "public_key" (WireGuard)
    std::string host;               // "host" (TLS)
    std::string dns;                // "dns_ipv4"
    std::string dnsSuffix;          // "dns_suffix"
    tavro_routes::RouteList routes; // "forward_nets"
};

// Exactly one of the two is set.
struct Parsed {
    std::optional<Order> order;
    std::string refusal;
};

// The DNS texts go into the machine's settings and the log: "dns_ipv4" is a list of at most maxDnsServers
// dotted IPv4 addresses in at most maxDnsServerTextBytes bytes, "dns_suffix" one of at most maxDnsSuffixes DNS
// names (at most maxDnsNameBytes bytes without a final dot, labels of 1 to maxDnsLabelBytes bytes) in at most
// maxDnsSuffixTextBytes bytes; entries apart by commas or blanks; either may be empty.
inline constexpr std::size_t maxDnsServers = 16;
inline constexpr std::size_t maxDnsServerTextBytes = 256;
inline constexpr std::size_t maxDnsSuffixes = 16;
inline constexpr std::size_t maxDnsSuffixTextBytes = 4096;
inline constexpr std::size_t maxDnsNameBytes = 253;
inline constexpr std::size_t maxDnsLabelBytes = 63;

// Reads "client_tunnel_ipv4", "server_port", "host" (TLS), "public_key" (WireGuard), the DNS texts and
// "forward_nets". The tunnel address must be a unicast address of its network that is not loopback and not
// `gatewayIPv4` (0: unknown), with a prefix of 1..32; the port 1..65535; a TLS host a name without blanks or
// control characters; the DNS texts as above; "forward_nets" at most `tavro_routes::maxRoutes` entries. Builds
// nothing.
Parsed parse(const QJsonObject& message, Kind kind, uint32_t gatewayIPv4);

// A route list from an array of "address/prefix" texts, in order; an entry that is not a subnet stays in its
// place as a null address with the prefix -1.
tavro_routes::RouteList routeList(const QJsonValue& value);

// Why a TLS data host cannot be used (it goes into the certificate check and the Host and Origin lines); none
// when it can.
std::optional<std::string> hostRefusal(std::string_view host);

// A text value in the local 8-bit code page.
std::string localText(const QJsonObject& message, const QString& key);

} // namespace tunnel_order
