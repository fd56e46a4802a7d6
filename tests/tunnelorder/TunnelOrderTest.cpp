/*
 * Checks tunnel_order::parse, which turns a gateway's JSON order into either a tunnel order or a
 * refusal text, for both tunnel kinds. Each test starts from the complete message built by order()
 * and changes one field. It then compares parsed.refusal word for word and checks whether
 * parsed.order is set, expecting a refusal never to come with an order. The third argument is the
 * gateway's own address, which the tunnel address may not equal; 0 turns that check off. Control
 * bytes and spaces in refused values appear as \xNN, and long values are cut to 64 characters
 * followed by their byte count.
 */
#include "Wireguard/TunnelOrder.h"

#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <string>

using tunnel_order::Kind;

namespace {

// Held as one 32-bit number, the same form tunnelIPv4 takes in an accepted order.
constexpr uint32_t gateway = 0xc0a84d02; // 192.168.77.2

// Builds a message in which every field but the tunnel address is accepted. forward_nets mixes a
// valid network, a text that is no network and the default route, and the order is still accepted.
QJsonObject order(const QJsonValue& tunnelAddress) {
    return QJsonObject{{"client_tunnel_ipv4", tunnelAddress},
                       {"server_port", 51820},
                       {"public_key", "key"},
                       {"host", "data.corp.test"},
                       {"dns_ipv4", "10.9.0.1"},
                       {"dns_suffix", "corp.test"},
                       {"forward_nets", QJsonArray{"10.20.0.0/16", "nonsense", "0.0.0.0/0"}}};
}

// What a gateway may put as the tunnel address, and what each tunnel kind makes of it.
TEST(TunnelOrderTest, TunnelAddressesAreUsableOrRefusedWithTheirReason) {
    struct Case {
        QJsonValue value;
        std::string refusal; // empty: accepted
    };
    const Case cases[] = {
        {"10.9.0.2/24", ""},
        {"10.9.0.2/32", ""},
        {"10.9.0.1/31", ""},
        {"10.9.0.255/31", ""},
        {"224.0.0.1/32", "Invalid client_tunnel_ipv4 224.0.0.1/32: a multicast address"},
        {"239.255.255.250/24", "Invalid client_tunnel_ipv4 239.255.255.250/24: a multicast address"},
        {"255.255.255.255/32", "Invalid client_tunnel_ipv4 255.255.255.255/32: a broadcast address"},
        {"10.9.0.255/24", "Invalid client_tunnel_ipv4 10.9.0.255/24: a broadcast address"},
        {"127.0.0.2/8", "Invalid client_tunnel_ipv4 127.0.0.2/8: a loopback address"},
        {"0.0.0.0/32", "Invalid client_tunnel_ipv4 0.0.0.0/32: an unspecified address"},
        {"240.0.0.1/24", "Invalid client_tunnel_ipv4 240.0.0.1/24: a reserved address"},
        {"10.8.0.2/0", "Invalid client_tunnel_ipv4 10.8.0.2/0: the prefix length is not 1 to 32"},
        {"10.8.0.2/33", "Invalid client_tunnel_ipv4 10.8.0.2/33: the prefix length is not 1 to 32"},
        {"10.8.0.2/-1", "Invalid client_tunnel_ipv4 10.8.0.2/-1: the prefix length is not 1 to 32"},
        {"10.8.0.2/+8", "Invalid client_tunnel_ipv4 10.8.0.2/+8: the prefix length is not 1 to 32"},
        {"10.8.0.2/ 8", "Invalid client_tunnel_ipv4 10.8.0.2/\\x208: the prefix length is not 1 to 32"},
        {"192.168.77.2/24", "Invalid client_tunnel_ipv4 192.168.77.2/24: the gateway's own address"},
        {"10.8.0.2", "Invalid client_tunnel_ipv4 10.8.0.2: not an IPv4 address with a prefix length"},
        {"10.8.0.2/32/1", "Invalid client_tunnel_ipv4 10.8.0.2/32/1: the prefix length is not 1 to 32"},
        {"10.8.2/24", "Invalid client_tunnel_ipv4 10.8.2/24: not an IPv4 address with a prefix length"},
        {"10.8.0.256/24", "Invalid client_tunnel_ipv4 10.8.0.256/24: not an IPv4 address with a prefix length"},
        {"::1/128", "Invalid client_tunnel_ipv4 ::1/128: not an IPv4 address with a prefix length"},
        {"", "Invalid client_tunnel_ipv4 : not an IPv4 address with a prefix length"},
        {42, "Invalid client_tunnel_ipv4 42: not an IPv4 address with a prefix length"},
        {QJsonValue(), "Invalid client_tunnel_ipv4 (not a text): not an IPv4 address with a prefix length"},
        {"10.8.0.2\n/24", "Invalid client_tunnel_ipv4 10.8.0.2\\x0a/24: not an IPv4 address with a prefix length"},
    };
    for (const Case& c : cases) {
        // The tunnel address is judged the same way for both kinds, so each case runs once per
        // kind.
        for (const Kind kind : {Kind::Wireguard, Kind::Tls}) {
            // An accepted case has an empty refusal, so its trace shows only the kind.
            SCOPED_TRACE(c.refusal + (kind == Kind::Tls ? " (TLS)" : " (WireGuard)"));
            const auto parsed = tunnel_order::parse(order(c.value), kind, gateway);
            EXPECT_EQ(parsed.refusal, c.refusal);
            // An order comes exactly when the refusal is empty.
            EXPECT_EQ(parsed.order.has_value(), c.refusal.empty());
        }
    }
    // With no gateway address known, only the address itself is judged.
    EXPECT_TRUE(tunnel_order::parse(order("192.168.77.2/24"), Kind::Wireguard, 0).order);
}

// Both kinds carry the same address, port, DNS and routes. They differ in the peer field each
// keeps: WireGuard keeps public_key and leaves host empty, while TLS keeps host and leaves
// publicKey empty.
TEST(TunnelOrderTest, AnAcceptedOrderCarriesEveryValue) {
    const auto wireguard = tunnel_order::parse(order("10.9.0.2/24"), Kind::Wireguard, gateway);
    ASSERT_TRUE(wireguard.order);
    EXPECT_EQ(wireguard.order->tunnelIPv4, 0x0a090002u);
    EXPECT_EQ(wireguard.order->tunnelPrefix, 24);
    EXPECT_EQ(wireguard.order->serverPort, 51820);
    EXPECT_EQ(wireguard.order->publicKey, "key");
    EXPECT_EQ(wireguard.order->host, "");
    EXPECT_EQ(wireguard.order->dns, "10.9.0.1");
    EXPECT_EQ(wireguard.order->dnsSuffix, "corp.test");
    const tavro_routes::RouteList routes{
        {QHostAddress("10.20.0.0"), 16}, {QHostAddress(), -1}, {QHostAddress("0.0.0.0"), 0}};
    EXPECT_EQ(wireguard.order->routes, routes);

    const auto tls = tunnel_order::parse(order("10.9.0.2/24"), Kind::Tls, gateway);
    ASSERT_TRUE(tls.order);
    EXPECT_EQ(tls.order->host, "data.corp.test");
    EXPECT_EQ(tls.order->publicKey, "");
    EXPECT_EQ(tls.order->routes, routes);
}

// A bad WireGuard port is reported as a failed UDP connect, followed by the system's message,
// while TLS refusals quote the value itself.
TEST(TunnelOrderTest, PortsAndHostsAreRefusedInEachKindsWords) {
    struct Case {
        const char* key;
        QJsonValue value;
        Kind kind;
        std::string refusal;
    };
    // Used by all three WireGuard cases. 65536 + 51820 is 117356, which cut to 16 bits would be
    // 51820, so the port is refused rather than truncated. The text "51820" is refused as well.
    const std::string wgPort = "Failed to call connect for UDP socket for Wireguard. Win Error = 10049: ";
    // TLS refusals quote the value. A 100000-character port is cut to its first 64 characters plus
    // its size, and a host's space and line break are written as \x20 and \x0a so the refusal
    // stays on one line.
    const Case cases[] = {
        {"server_port", 0, Kind::Wireguard, wgPort},
        {"server_port", 65536 + 51820, Kind::Wireguard, wgPort},
        {"server_port", "51820", Kind::Wireguard, wgPort},
        {"server_port", 0, Kind::Tls, "Invalid TLS tunnel port: 0"},
        {"server_port", -1, Kind::Tls, "Invalid TLS tunnel port: -1"},
        {"server_port", 117356, Kind::Tls, "Invalid TLS tunnel port: 117356"},
        {"server_port", QString(100000, 'x'), Kind::Tls,
         "Invalid TLS tunnel port: " + std::string(64, 'x') + "... (100000 bytes)"},
        {"host", "", Kind::Tls, "Invalid TLS tunnel host \"\""},
        {"host", "bad\nHost: x", Kind::Tls, "Invalid TLS tunnel host \"bad\\x0aHost:\\x20x\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal);
        QJsonObject message = order("10.9.0.2/24");
        // Only one field differs from an accepted message, so the refusal comes from that field.
        message[c.key] = c.value;
        const auto parsed = tunnel_order::parse(message, c.kind, gateway);
        EXPECT_FALSE(parsed.order);
        // The WireGuard text ends in the system's message for the error.
        EXPECT_EQ(parsed.refusal.substr(0, c.refusal.size()), c.refusal);
    }
    // A WireGuard order does not need a host; a TLS one does not need a key.
    QJsonObject noHost = order("10.9.0.2/24");
    noHost.remove("host");
    EXPECT_TRUE(tunnel_order::parse(noHost, Kind::Wireguard, gateway).order);
    QJsonObject noKey = order("10.9.0.2/24");
    noKey.remove("public_key");
    EXPECT_TRUE(tunnel_order::parse(noKey, Kind::Tls, gateway).order);
}

// A gateway may not order routes without end: past the bound the order is refused before any is parsed.
TEST(TunnelOrderTest, ARouteListPastTheBoundIsRefused) {
    // For each kind, exactly maxRoutes routes are accepted, and one more refuses the whole order.
    for (const Kind kind : {Kind::Wireguard, Kind::Tls}) {
        QJsonArray nets;
        for (std::size_t i = 0; i < tavro_routes::maxRoutes; ++i) {
            nets.append(QStringLiteral("10.%1.%2.0/24").arg(i / 256).arg(i % 256));
        }
        QJsonObject message = order("10.9.0.2/24");
        message["forward_nets"] = nets;
        const auto bounded = tunnel_order::parse(message, kind, gateway);
        ASSERT_TRUE(bounded.order);
        EXPECT_EQ(bounded.order->routes.size(), tavro_routes::maxRoutes);

        // The refusal text puts the bound at 10000, so i/256 reaches only 39 and this network is
        // not yet in the list.
        nets.append("10.255.255.0/24");
        message["forward_nets"] = nets;
        const auto refused = tunnel_order::parse(message, kind, gateway);
        EXPECT_FALSE(refused.order);
        // The text counts the routes ordered, one past the bound.
        EXPECT_EQ(refused.refusal, "The gateway ordered 10001 routes: more than the 10000 the tunnel takes");
    }
}

} // namespace

// The DNS texts go into the machine's settings and the log as they are: each entry is judged, and the lists and
// names are bounded, so that a gateway's text can neither fill the settings nor a log line.
TEST(TunnelOrderTest, DnsTextsPastTheirBoundsAreRefusedWithTheReason) {
    // Joins times copies of entry with separator between them; for example, ("a", 3, ",") gives
    // "a,a,a".
    const auto repeated = [](const std::string& entry, int times, const std::string& separator) {
        std::string list;
        for (int i = 0; i < times; ++i) {
            list += (i == 0 ? "" : separator) + entry;
        }
        return list;
    };
    const std::string label63(63, 'a');
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters in four labels, the longest name accepted
    // without a trailing dot.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'd');
    // One MiB, refused on its size alone for both lists.
    const std::string huge(1024 * 1024, '1');
    const std::string notServer = ", which is not an IPv4 address";
    // Ending of a refusal for one suffix. A trailing dot is allowed and not counted toward the
    // 253, while an empty label, a leading dot or a lone dot is refused. Sixteen 253-character
    // names with 15 commas make 4063 bytes, within the 4096 bound.
    const std::string notName = ", which is not a DNS name of at most 253 characters in labels of at most 63";
    struct Case {
        const char* key;
        std::string value;
        std::string refusal; // empty: accepted
    };
    // Empty fields between separators do not count as entries, so 256 spaces pass. The byte bound
    // and the entry count are checked before any entry is judged: 128 copies of "1" fail on the
    // count though "1" is no address, and the 1 MiB run of '1' fails on bytes. Seventeen servers
    // of 8 bytes with commas make 152 bytes, so that case fails on the count alone.
    const Case cases[] = {
        {"dns_ipv4", "", ""},
        {"dns_ipv4", "10.9.0.1,10.9.0.2 10.9.0.3,\t10.9.0.4", ""},
        {"dns_ipv4", repeated("10.9.0.1", 16, ","), ""},
        {"dns_ipv4", repeated("10.9.0.1", 17, ","),
         "The gateway ordered 17 DNS servers: more than the 16 the tunnel takes"},
        {"dns_ipv4", repeated("1", 128, " "), "The gateway ordered 128 DNS servers: more than the 16 the tunnel takes"},
        {"dns_ipv4", std::string(256, ' '), ""},
        {"dns_ipv4", std::string(257, ','),
         "The gateway ordered 257 bytes of DNS servers: more than the 256 the tunnel takes"},
        {"dns_ipv4", "dns.corp.test", "The gateway ordered the DNS server dns.corp.test" + notServer},
        {"dns_ipv4", "10.9.0.1;10.9.0.2", "The gateway ordered the DNS server 10.9.0.1;10.9.0.2" + notServer},
        {"dns_ipv4", "10.9.0.1\n", "The gateway ordered the DNS server 10.9.0.1\\x0a" + notServer},
        {"dns_ipv4", "10.9.0.1.5", "The gateway ordered the DNS server 10.9.0.1.5" + notServer},
        {"dns_ipv4", huge, "The gateway ordered 1048576 bytes of DNS servers: more than the 256 the tunnel takes"},
        {"dns_suffix", "", ""},
        {"dns_suffix", "corp.test.", ""},
        {"dns_suffix", name253, ""},
        {"dns_suffix", name253 + ".", ""},
        {"dns_suffix", "corp.test,lab.corp.test other.test", ""},
        {"dns_suffix", repeated("corp.test", 16, ","), ""},
        {"dns_suffix", repeated("corp.test", 17, ", "),
         "The gateway ordered 17 DNS suffixes: more than the 16 the tunnel takes"},
        {"dns_suffix", name253 + "d",
         "The gateway ordered the DNS suffix " + name253.substr(0, 64) + "... (254 bytes)" + notName},
        {"dns_suffix", label63 + "a.test",
         "The gateway ordered the DNS suffix " + label63 + "a... (69 bytes)" + notName},
        {"dns_suffix", "corp..test", "The gateway ordered the DNS suffix corp..test" + notName},
        {"dns_suffix", ".corp.test", "The gateway ordered the DNS suffix .corp.test" + notName},
        {"dns_suffix", ".", "The gateway ordered the DNS suffix ." + notName},
        {"dns_suffix", "corp\ntest", "The gateway ordered the DNS suffix corp\\x0atest" + notName},
        {"dns_suffix", repeated(name253, 16, ","), ""},
        {"dns_suffix", std::string(4097, ' '),
         "The gateway ordered 4097 bytes of DNS suffixes: more than the 4096 the tunnel takes"},
        {"dns_suffix", huge, "The gateway ordered 1048576 bytes of DNS suffixes: more than the 4096 the tunnel takes"},
    };
    for (const Case& c : cases) {
        for (const Kind kind : {Kind::Wireguard, Kind::Tls}) {
            // Only the first 80 characters of a value go into the trace, since two values are 1
            // MiB long.
            SCOPED_TRACE(std::string(c.key) + ": " + c.value.substr(0, 80) + (kind == Kind::Tls ? " (TLS)" : ""));
            QJsonObject message = order("10.9.0.2/24");
            // fromStdString reads the text as UTF-8. Every value here is ASCII, so the byte counts
            // in the refusals equal the string lengths.
            message[c.key] = QString::fromStdString(c.value);
            const auto parsed = tunnel_order::parse(message, kind, gateway);
            EXPECT_EQ(parsed.refusal, c.refusal);
            // ASSERT ends the whole test on the first mismatch, so parsed.order is read below only
            // when it matches the case.
            ASSERT_EQ(parsed.order.has_value(), c.refusal.empty());
            if (parsed.order) {
                // An accepted text is kept as it came.
                EXPECT_EQ(c.key == std::string("dns_ipv4") ? parsed.order->dns : parsed.order->dnsSuffix, c.value);
            }
        }
    }
}
