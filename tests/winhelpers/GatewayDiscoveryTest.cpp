/*
 * Tests the SRV-record ordering, IP-literal detection and control-channel URL building used for
 * gateway discovery. Records are built with a fixed port, sorted by priority and then by weight,
 * and their targets read back. The weighted randomized sort is driven with explicit seeds so its
 * results repeat. One test checks the spread of first picks over many seeds with a chi-square
 * statistic.
 */
#include "ServiceHelper.h"
#include "SrvResolver/DnsSrv.h"

#include <array>
#include <gtest/gtest.h>

namespace {

// Each tuple is priority, weight and target; the port is always 443.
std::vector<SrvRecord> records(std::initializer_list<std::tuple<uint16_t, uint16_t, const char*>> list) {
    std::vector<SrvRecord> out;
    for (const auto& [priority, weight, target] : list) {
        out.push_back(SrvRecord{priority, weight, 443, target});
    }
    return out;
}

// The order without randomness: a priority sort, then a weight sort, then the targets read back in
// that order.
std::vector<std::string> ordered(std::vector<SrvRecord> list) {
    DnsSrv::sortSrvRecordsByPriority(list);
    DnsSrv::sortSrvRecordsByWeight(list);
    return DnsSrv::getHostsFromSrvRecords(list);
}

TEST(GatewayDiscovery, OrderWithoutDraws) {
    using Hosts = std::vector<std::string>;
    // Priority 10 comes before 20, and within it weight 5 before 50, so both keys sort ascending.
    EXPECT_EQ(ordered(records({{20, 0, "c"}, {10, 50, "b"}, {10, 5, "a"}})), (Hosts{"a", "b", "c"}));
    EXPECT_EQ(ordered(records({{1, 0, "x"}})), Hosts{"x"});
    EXPECT_EQ(ordered({}), Hosts{});
    // Weight 0 everywhere: every draw is 0 and takes the first remaining record.
    for (uint32_t seed = 0; seed < 20; ++seed) {
        auto group = records({{1, 0, "p"}, {1, 0, "q"}, {1, 0, "r"}, {1, 0, "s"}});
        DnsSrv::sortSrvRecordsWeightedRandomized(group, seed);
        EXPECT_EQ(DnsSrv::getHostsFromSrvRecords(group), (Hosts{"p", "q", "r", "s"}));
    }
    // Targets named twice are listed twice.
    EXPECT_EQ(ordered(records({{1, 1, "a"}, {2, 1, "a"}})), (Hosts{"a", "a"}));
}

// First picks of weights 0, 10 and 30 follow 1/41, 10/41 and 30/41; the other two follow in ascending weight.
TEST(GatewayDiscovery, WeightedFirstPickFrequencies) {
    constexpr uint32_t runs = 20000;
    std::array<double, 3> counts{};
    // Seeds 1 to 20000 each sort a fresh group once.
    for (uint32_t seed = 1; seed <= runs; ++seed) {
        auto group = records({{1, 30, "w30"}, {1, 0, "w0"}, {1, 10, "w10"}});
        DnsSrv::sortSrvRecordsWeightedRandomized(group, seed);
        const size_t first = group[0].weight == 0 ? 0 : group[0].weight == 10 ? 1 : 2;
        ++counts[first];
        // The two records not picked first stay in ascending weight.
        EXPECT_LT(group[1].weight, group[2].weight);
    }
    // Weight 0 gets one share and the others their weight, out of 1 + 10 + 30 = 41.
    const std::array<double, 3> expected = {runs * 1.0 / 41, runs * 10.0 / 41, runs * 30.0 / 41};
    double chiSquare = 0;
    for (size_t i = 0; i < 3; ++i) {
        chiSquare += (counts[i] - expected[i]) * (counts[i] - expected[i]) / expected[i];
    }
    // 2 degrees of freedom: 13.8 is the 0.1 % bound.
    EXPECT_LT(chiSquare, 13.8) << counts[0] << " " << counts[1] << " " << counts[2];
}

TEST(GatewayDiscovery, IpLiteralsNeedNoLookup) {
    // IPv4, IPv6 and IPv4-mapped literals come back as the only host, with no SRV query.
    for (const char* text : {"10.0.0.1", "fe80::1", "::ffff:10.1.2.3"}) {
        EXPECT_TRUE(DnsSrv::isValidIp(text)) << text;
        EXPECT_EQ(DnsSrv::getHostsListFromDnsSrvHost(text), std::vector<std::string>{text});
    }
    // Empty text, a name, an octet of 256, a trailing space and a zone suffix are all refused.
    for (const char* text : {"", "gw.example.test", "10.0.0.256", "10.0.0.1 ", "fe80::1%eth0"}) {
        EXPECT_FALSE(DnsSrv::isValidIp(text)) << text;
    }
}

TEST(GatewayDiscovery, ControlChannelUrl) {
    using ServiceHelper::UrlType;
    struct Case {
        const char* host;
        UrlType type;
        bool oldPort;
        const char* url;
    };
    // oldPort picks 14765 over 443; host, user and query survive while scheme, port and path are
    // replaced; an unknown type value gives wss.
    const std::vector<Case> cases = {
        {"gw.example.test", UrlType::WebSocket, true, "wss://gw.example.test:14765/connect"},
        {"gw.example.test", UrlType::Https, false, "https://gw.example.test:443/connect"},
        {"10.0.0.1", UrlType::Https, true, "https://10.0.0.1:14765/connect"},
        {"http://user@gw.example.test:8080/old?x=1", UrlType::WebSocket, false,
         "wss://user@gw.example.test:443/connect?x=1"},
        {"gw.example.test", static_cast<UrlType>(5), false, "wss://gw.example.test:443/connect"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ServiceHelper::getNgfwUrl(c.host, c.type, c.oldPort).toString().toStdString(), c.url) << c.host;
    }
    // An empty host gives an invalid URL.
    EXPECT_FALSE(ServiceHelper::getNgfwUrl("", UrlType::Https, false).isValid());
}

} // namespace
