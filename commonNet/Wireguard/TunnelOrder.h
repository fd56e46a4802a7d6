#pragma once

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>

// What both tunnel transports read alike from the gateway's tunnel answer.
namespace tunnel_order {

struct TunnelAddress {
    uint32_t ipv4 = 0;   // host byte order; 0 when the text is no IPv4 address
    int32_t prefix = -1; // -1 when missing or unreadable
};

// "client_tunnel_ipv4": address and prefix read apart, since a subnet parse would mask the host bits off the
// tunnel's own address.
TunnelAddress tunnelAddress(const QJsonObject& message);

// "server_port"; none when it is missing or outside 1..65535 (truncating it would aim at another port).
std::optional<uint16_t> serverPort(const QJsonObject& message);

// A text value in the local 8-bit code page.
std::string localText(const QJsonObject& message, const QString& key);

} // namespace tunnel_order
