#pragma once

#include "Wireguard/Routes.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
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

// Reads "client_tunnel_ipv4", "server_port", "host" (TLS), "public_key" (WireGuard), the DNS texts and
// "forward_nets". The tunnel address must be a unicast address of its network that is not loopback and not
// `gatewayIPv4` (0: unknown), with a prefix of 1..32; the port 1..65535; a TLS host a name without blanks or
// control characters; "forward_nets" at most `tavro_routes::maxRoutes` entries. Builds nothing.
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
