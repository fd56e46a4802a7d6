/*
 * Checks a gateway's tunnel order message and turns it into an Order or a refusal text. parse
 * checks the fields in a fixed sequence (the tunnel address, the port, the host or the public key
 * by kind, the DNS texts, the number of routes) and returns at the first refusal, leaving
 * result.order empty. Only a message that passes every check yields an Order, whose routes are
 * parsed last. Gateway texts quoted in a refusal go through shown, so blanks and control bytes
 * appear escaped and long texts are cut.
 */
#include "Wireguard/TunnelOrder.h"

#include "ErrorCodes.h"
#include "Formatters.h"
#include "platform/UdpSocket.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonArray>
#include <QStringList>
#include <QVariant>
#include <algorithm>
#include <fmt/format.h>
#include <vector>

namespace tunnel_order {

namespace {

// A gateway text shown in a refusal: bounded, with blanks and control characters made visible, since it goes
// into the log and to the user.
constexpr std::size_t shownLimit = 64;

// Bytes 0x00 to 0x20 and 0x7f become \x escapes, so "a b" shows as a\x20b; bytes above 0x7f pass
// as they are, and a text over 64 bytes keeps its first 64 and gains its full length.
std::string shown(std::string_view text) {
    std::string result;
    for (const char c : text.substr(0, shownLimit)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) {
            result += fmt::format("\\x{:02x}", byte);
        } else {
            result += c;
        }
    }
    if (text.size() > shownLimit) {
        result += fmt::format("... ({} bytes)", text.size());
    }
    return result;
}

// Numbers get 17 significant digits, so 443.5 shows as it came rather than rounded; a bool, null,
// array or object reads as "(not a text)" and a missing key as "(none)".
std::string shownValue(const QJsonValue& value) {
    if (value.isString()) {
        return shown(value.toString().toStdString());
    }
    if (value.isDouble()) {
        return shown(QString::number(value.toDouble(), 'g', 17).toStdString());
    }
    return value.isUndefined() ? "(none)" : "(not a text)";
}

// One to three decimal digits, no sign, no blank.
std::optional<uint32_t> smallNumber(QStringView text, uint32_t maximum) {
    // Three digits keep the value below 1000, so the sum cannot overflow; "0255" is refused by its
    // length, while "025" reads as 25.
    if (text.isEmpty() || text.size() > 3) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint32_t>(c.unicode() - u'0');
    }
    return value <= maximum ? std::optional<uint32_t>(value) : std::nullopt;
}

// "a.b.c.d" in four decimal parts, nothing else; host byte order.
std::optional<uint32_t> dottedQuad(QStringView text) {
    const auto parts = text.split(u'.');
    if (parts.size() != 4) {
        return std::nullopt;
    }
    uint32_t address = 0;
    for (const QStringView part : parts) {
        const auto octet = smallNumber(part, 255);
        if (!octet) {
            return std::nullopt;
        }
        address = (address << 8) | *octet;
    }
    return address;
}

// Why the address cannot be the tunnel's own; empty when it can.
std::string addressFault(uint32_t address, int prefix, uint32_t gatewayIPv4) {
    const uint32_t first = address >> 24;
    if (first == 0) {
        return "an unspecified address";
    }
    if (first == 127) {
        return "a loopback address";
    }
    if (first >= 224 && first <= 239) {
        return "a multicast address";
    }
    const uint32_t hostMask = prefix >= 32 ? 0 : (0xffffffffu >> prefix);
    if (address == 0xffffffffu || (prefix <= 30 && (address & hostMask) == hostMask)) {
        return "a broadcast address";
    }
    if (first >= 240) {
        return "a reserved address";
    }
    if (gatewayIPv4 != 0 && address == gatewayIPv4) {
        return "the gateway's own address";
    }
    return {};
}

std::string tunnelAddressRefusal(const QJsonValue& value, uint32_t gatewayIPv4, Order& order) {
    const QString text = value.toString();
    const auto refuse = [&](std::string_view why) {
        return fmt::format("Invalid client_tunnel_ipv4 {}: {}", shownValue(value), why);
    };
    const qsizetype slash = text.indexOf(u'/');
    const auto address = dottedQuad(slash < 0 ? QStringView(text) : QStringView(text).left(slash));
    // The three faults share one message: a non-string value reads as an empty text and so has no
    // slash either.
    if (!value.isString() || slash < 0 || !address) {
        return refuse("not an IPv4 address with a prefix length");
    }
    // The maximum of 999 only bounds the parsing; the range test that follows refuses "/0" and
    // "/33", while "/024" reads as 24.
    const auto prefix = smallNumber(QStringView(text).mid(slash + 1), 999);
    if (!prefix || *prefix < 1 || *prefix > 32) {
        return refuse("the prefix length is not 1 to 32");
    }
    const std::string fault = addressFault(*address, static_cast<int>(*prefix), gatewayIPv4);
    if (!fault.empty()) {
        return refuse(fault);
    }
    // The order is written only after every check has passed.
    order.tunnelIPv4 = *address;
    order.tunnelPrefix = static_cast<int32_t>(*prefix);
    return {};
}

// The entries of a DNS list: the pieces between commas and blanks. All are counted; the first `keep` are kept.
std::vector<std::string_view> dnsEntries(std::string_view text, std::size_t keep, std::size_t& count) {
    std::vector<std::string_view> entries;
    count = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find_first_of(", \t", start), text.size());
        if (end > start) {
            if (++count <= keep) {
                entries.push_back(text.substr(start, end - start));
            }
        }
        // At the last piece `end` is text.size(), so `start` steps past the end and the loop
        // stops.
        start = end + 1;
    }
    return entries;
}

// A name as DNS carries it: at most maxDnsNameBytes bytes without a final dot, labels of 1 to maxDnsLabelBytes
// bytes, and no control character, since the name goes into the log and the machine's settings as it is.
bool isDnsName(std::string_view name) {
    // One final dot is dropped before the length checks, so "example." counts as 7 bytes; an empty
    // label between dots, as in "a..b", or a leading dot is refused.
    if (name.ends_with('.')) {
        name.remove_suffix(1);
    }
    if (name.empty() || name.size() > maxDnsNameBytes) {
        return false;
    }
    std::size_t label = 0;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return false;
        }
        if (c == '.') {
            if (label == 0) {
                return false;
            }
            label = 0;
        } else if (++label > maxDnsLabelBytes) {
            return false;
        }
    }
    return true;
}

QString number(std::size_t value) {
    return QString::number(static_cast<qulonglong>(value));
}

QString shownText(std::string_view text) {
    return QString::fromStdString(shown(text));
}

// Why the DNS texts cannot go into the machine's settings; empty when they can.
std::string dnsRefusal(std::string_view servers, std::string_view suffixes) {
    // The whole text first: blanks and commas between the entries are stored and logged too.
    if (servers.size() > maxDnsServerTextBytes) {
        return QCoreApplication::translate("TunnelOrder",
                                           "The gateway ordered %1 bytes of DNS servers: more than the %2 the tunnel "
                                           "takes")
            .arg(number(servers.size()), number(maxDnsServerTextBytes))
            .toStdString();
    }
    if (suffixes.size() > maxDnsSuffixTextBytes) {
        return QCoreApplication::translate("TunnelOrder",
                                           "The gateway ordered %1 bytes of DNS suffixes: more than the %2 the tunnel "
                                           "takes")
            .arg(number(suffixes.size()), number(maxDnsSuffixTextBytes))
            .toStdString();
    }
    std::size_t count = 0;
    const auto serverList = dnsEntries(servers, maxDnsServers, count);
    if (count > maxDnsServers) {
        return QCoreApplication::translate("TunnelOrder",
                                           "The gateway ordered %1 DNS servers: more than the %2 the tunnel takes")
            .arg(number(count), number(maxDnsServers))
            .toStdString();
    }
    for (const std::string_view server : serverList) {
        constexpr std::size_t longestAddress = 15;
        if (server.size() > longestAddress ||
            !dottedQuad(QString::fromLatin1(server.data(), static_cast<qsizetype>(server.size())))) {
            return QCoreApplication::translate("TunnelOrder",
                                               "The gateway ordered the DNS server %1, which is not an IPv4 address")
                .arg(shownText(server))
                .toStdString();
        }
    }
    // `count` is reset inside dnsEntries, so the server count does not carry over into the suffix
    // count.
    const auto suffixList = dnsEntries(suffixes, maxDnsSuffixes, count);
    if (count > maxDnsSuffixes) {
        return QCoreApplication::translate("TunnelOrder",
                                           "The gateway ordered %1 DNS suffixes: more than the %2 the tunnel takes")
            .arg(number(count), number(maxDnsSuffixes))
            .toStdString();
    }
    for (const std::string_view suffix : suffixList) {
        if (!isDnsName(suffix)) {
            return QCoreApplication::translate("TunnelOrder",
                                               "The gateway ordered the DNS suffix %1, which is not a DNS name of at "
                                               "most %2 characters in labels of at most %3")
                .arg(shownText(suffix), number(maxDnsNameBytes), number(maxDnsLabelBytes))
                .toStdString();
        }
    }
    return {};
}

} // namespace

Parsed parse(const QJsonObject& message, Kind kind, uint32_t gatewayIPv4) {
    Parsed result;
    Order order;
    std::string refusal = tunnelAddressRefusal(message.value("client_tunnel_ipv4"), gatewayIPv4, order);
    if (!refusal.empty()) {
        result.refusal = std::move(refusal);
        return result;
    }
    // A number outside 1..65535 is refused, not truncated: truncating would aim at another port.
    const QJsonValue portValue = message.value("server_port");
    // toInteger(0) yields 0 for a missing, string or fractional value, which the range test then
    // refuses.
    const qint64 port = portValue.toInteger(0);
    if (port < 1 || port > 65535) {
        // A Wireguard order is refused with the connect-failure text carrying the
        // address-not-available code; a TLS order names the value as it came.
        result.refusal = kind == Kind::Wireguard
                             ? fmt::format("Failed to call connect for UDP socket for Wireguard. {}",
                                           WindowsErrorCode(platform::wsa::AddressNotAvailable))
                             : fmt::format("Invalid TLS tunnel port: {}", shownValue(portValue));
        return result;
    }
    order.serverPort = static_cast<uint16_t>(port);
    if (kind == Kind::Tls) {
        order.host = localText(message, "host");
        if (auto hostFault = hostRefusal(order.host)) {
            result.refusal = std::move(*hostFault);
            return result;
        }
    } else {
        order.publicKey = localText(message, "public_key");
    }
    order.dns = localText(message, "dns_ipv4");
    order.dnsSuffix = localText(message, "dns_suffix");
    if (std::string dnsFault = dnsRefusal(order.dns, order.dnsSuffix); !dnsFault.empty()) {
        result.refusal = std::move(dnsFault);
        return result;
    }
    const QJsonValue nets = message.value("forward_nets");
    // The count is taken on the raw array before any entry is parsed, so an oversized list costs
    // no parsing; TunnelRoutes::set checks the same limit again.
    if (const qsizetype count = nets.toArray().size(); count > static_cast<qsizetype>(tavro_routes::maxRoutes)) {
        result.refusal = QCoreApplication::translate("TunnelOrder", "The gateway ordered %1 routes: more than the %2 "
                                                                    "the tunnel takes")
                             .arg(count)
                             .arg(tavro_routes::maxRoutes)
                             .toStdString();
        return result;
    }
    order.routes = routeList(nets);
    result.order = std::move(order);
    return result;
}

tavro_routes::RouteList routeList(const QJsonValue& value) {
    tavro_routes::RouteList routes;
    for (const QString& net : value.toVariant().toStringList()) {
        // parseSubnet yields an invalid address with prefix -1 for text it cannot read; the entry
        // is kept, and TunnelRoutes refuses it later as not an IPv4 route, as it does an IPv6
        // subnet.
        routes.push_back(QHostAddress::parseSubnet(net));
    }
    return routes;
}

std::optional<std::string> hostRefusal(std::string_view host) {
    // An empty host, or one holding any byte at or below 0x20 or equal to 0x7f, is refused; bytes
    // above 0x7f pass.
    bool usable = !host.empty();
    for (const char c : host) {
        const auto byte = static_cast<unsigned char>(c);
        usable = usable && byte > 0x20 && byte != 0x7f;
    }
    if (usable) {
        return std::nullopt;
    }
    return fmt::format("Invalid TLS tunnel host \"{}\"", shown(host));
}

std::string localText(const QJsonObject& message, const QString& key) {
    // The text is converted to the local 8-bit encoding; a missing or non-string value gives an
    // empty text, which the DNS checks accept as no entries.
    return message.value(key).toString().toLocal8Bit().toStdString();
}

} // namespace tunnel_order
