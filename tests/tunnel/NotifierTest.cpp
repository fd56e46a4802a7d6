/*
 * Tests WireguardStateNotifier against a fake tunnel. drive steps updateState by hand and records
 * which of up, down and networkError fire at which tick. The log test checks the exact texts and
 * spdlog levels of one such run. The statistics test lets the notifier's own timer run and checks
 * that statistics are published on every tick. The last test pins the JSON form of wgstats: exact
 * keys, compact text, the round trip, huge values and missing keys.
 */
#include "NetTestSupport.h"
#include "Wireguard/WgStats.h"
#include "Wireguard/WireguardStateNotifier.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <gtest/gtest.h>
#include <limits>

using namespace tunneltest;
using namespace std::chrono_literals;
using wireguard::WireguardStateNotifier;

namespace {

class FakeTunnel : public wireguard::TunnelStatus {
public:
    int getState() const override { return state; }
    // Each read returns a larger tx_bytes than the one before (1, 2, 3, ...), so a test can tell
    // fresh statistics from repeated ones. reads is mutable because the override is const.
    wireguard::wgstats getWireguardStat() const override {
        wireguard::wgstats stats;
        stats.tx_bytes = ++reads;
        return stats;
    }
    int state = 0;
    mutable uint64_t reads = 0;
};

// A run of ticks at one state.
struct StateRun {
    int state;
    int ticks;
};

struct Event {
    std::string signal;
    int tick; // 1-based
    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Event& event) {
    return out << event.signal << "@" << event.tick;
}

// Sets the fake's state for each run and calls updateState once per tick. tick counts from 1 and
// the lambdas read it by reference, so each event records the tick on which it fired. The
// connections end with the notifier when drive returns.
std::vector<Event> drive(const std::vector<StateRun>& runs) {
    auto tunnel = std::make_shared<FakeTunnel>();
    WireguardStateNotifier notifier(tunnel, nullptr, 1h); // ticks are driven by hand
    std::vector<Event> events;
    int tick = 0;
    QObject::connect(&notifier, &WireguardStateNotifier::up, [&] { events.push_back({"up", tick}); });
    QObject::connect(&notifier, &WireguardStateNotifier::down, [&] { events.push_back({"down", tick}); });
    QObject::connect(&notifier, &WireguardStateNotifier::networkError, [&] {
        events.push_back({"networkError", tick});
    });
    for (const StateRun& run : runs) {
        tunnel->state = run.state;
        for (int i = 0; i < run.ticks; ++i) {
            ++tick;
            notifier.updateState();
        }
    }
    return events;
}

TEST(NotifierTest, StateSequences) {
    struct Case {
        const char* what;
        std::vector<StateRun> runs;
        std::vector<Event> events;
    };
    // The table expects these rules. Leaving 0 for 1 reports up on that very tick. Leaving the
    // reported state is reported only after other states have held 61 ticks in a row, and the
    // state present at the 61st tick is the one reported. For {1,1},{2,61}: up fires at tick 1,
    // ticks 2 to 62 are error, the 61st of them is tick 62, so networkError fires at 62, and the
    // 100 ticks after it report nothing new.
    const Case cases[] = {
        {"never up", {{0, 200}}, {}},
        {"up at once", {{0, 3}, {1, 1}}, {{"up", 4}}},
        {"60 ticks of error are not enough", {{1, 1}, {2, 60}, {1, 1}}, {{"up", 1}}},
        {"the 61st tick reports, once", {{1, 1}, {2, 61}, {2, 100}}, {{"up", 1}, {"networkError", 62}}},
        {"down after 61 ticks", {{1, 1}, {0, 61}}, {{"up", 1}, {"down", 62}}},
        {"0 then 2 keep counting; the state at the 61st tick is reported",
         {{1, 1}, {0, 30}, {2, 31}},
         {{"up", 1}, {"networkError", 62}}},
        {"one good tick starts the count again", {{1, 1}, {2, 59}, {1, 1}, {2, 60}}, {{"up", 1}}},
        {"up again after an error", {{1, 1}, {2, 61}, {1, 1}}, {{"up", 1}, {"networkError", 62}, {"up", 63}}},
        {"the reported state again stops the count",
         {{1, 1}, {2, 61}, {0, 30}, {2, 1}, {0, 60}},
         {{"up", 1}, {"networkError", 62}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(drive(c.runs), c.events);
    }
}

TEST(NotifierTest, LogTexts) {
    LogCapture log({"WireguardStateNotifier"});
    // The run is up at tick 1, 61 error ticks, up, then 61 ticks of 0. Each report gives one line
    // and each of the first 60 waiting ticks one more, so the total is 1 + 61 + 1 + 61 = 124
    // lines.
    drive({{1, 1}, {2, 61}, {1, 1}, {0, 61}});
    const auto lines = log.lines();
    std::vector<std::string> texts;
    for (const auto& line : lines) {
        // The prefix is the spdlog level as an int, so 1 is debug, 2 is info and 3 is warn.
        texts.push_back(std::to_string(line.level) + " " + line.text);
    }
    ASSERT_EQ(texts.size(), 1u + 61u + 1u + 61u);
    EXPECT_EQ(texts[0], "2 Wireguard connection is established.");
    // The first waiting tick has its own wording. The attempt number then counts up to 60, and the
    // next tick gives the report.
    EXPECT_EQ(texts[1],
              "1 Wireguard just changed state to disconnected. Wait state again to ensure [1 attempt from 60]");
    EXPECT_EQ(texts[2], "1 Wireguard disconnected. Wait state again to ensure [2 attempt from 60]");
    EXPECT_EQ(texts[60], "1 Wireguard disconnected. Wait state again to ensure [60 attempt from 60]");
    EXPECT_EQ(texts[61], "3 Wireguard connection network error.");
    EXPECT_EQ(texts[62], "2 Wireguard connection is established.");
    EXPECT_EQ(texts[123], "3 Wireguard connection is down.");
}

TEST(NotifierTest, PublishesStatisticsEveryTickUntilTheTunnelIsGone) {
    auto tunnel = std::make_shared<FakeTunnel>();
    // A 10 ms interval lets the notifier's timer tick on its own, so this test waits in Qt's event
    // loop instead of calling updateState.
    WireguardStateNotifier notifier(tunnel, nullptr, 10ms);
    QSignalSpy statistics(&notifier, &WireguardStateNotifier::statisticChanged);
    QSignalSpy up(&notifier, &WireguardStateNotifier::up);
    EXPECT_TRUE(QTest::qWaitFor([&] { return statistics.size() >= 3; }, 2000)) << "also while the state is 0";
    EXPECT_TRUE(up.isEmpty());
    tunnel->state = 1;
    EXPECT_TRUE(up.wait(2000));
    // Each tick reads the fake once, so after at least three ticks tx_bytes has passed 2.
    EXPECT_GT(statistics.last().first().value<wireguard::wgstats>().tx_bytes, 2u);

    tunnel.reset(); // the notifier never keeps the tunnel alive
    statistics.clear();
    // About five intervals pass with no tunnel, and none of them may publish.
    QTest::qWait(50);
    EXPECT_TRUE(statistics.isEmpty());
}

TEST(WgStatsTest, JsonRoundTripWithExactKeys) {
    wireguard::wgstats stats;
    stats.time_since_last_handshake = 42;
    stats.tx_bytes = 123456789012ull;
    stats.rx_bytes = 987654321ull;
    stats.estimated_loss = 0.25f;
    stats.estimated_rtt = 17;
    const QJsonObject json = stats.toJsonObject();
    QStringList keys = json.keys();
    keys.sort();
    EXPECT_EQ(keys,
              QStringList({"estimated_loss", "estimated_rtt", "rx_bytes", "time_since_last_handshake", "tx_bytes"}));
    // QJsonObject keeps its keys sorted, which fixes the key order of the compact text.
    EXPECT_EQ(QJsonDocument(json).toJson(QJsonDocument::Compact),
              R"({"estimated_loss":0.25,"estimated_rtt":17,"rx_bytes":987654321,"time_since_last_handshake":42,)"
              R"("tx_bytes":123456789012})");

    const wireguard::wgstats back(json);
    EXPECT_EQ(back.time_since_last_handshake, 42);
    EXPECT_EQ(back.tx_bytes, 123456789012ull);
    EXPECT_EQ(back.rx_bytes, 987654321ull);
    EXPECT_FLOAT_EQ(back.estimated_loss, 0.25f);
    EXPECT_EQ(back.estimated_rtt, 17);

    stats.time_since_last_handshake = -1;
    // uint64 max does not fit the signed 64-bit integers that QJsonValue holds, so it is expected
    // as a double. Written as a double literal, 18446744073709551615 rounds to 2^64, which is the
    // same double.
    stats.tx_bytes = std::numeric_limits<uint64_t>::max();
    const QJsonObject huge = stats.toJsonObject();
    EXPECT_EQ(huge["time_since_last_handshake"].toInteger(), -1);
    EXPECT_TRUE(huge["tx_bytes"].isDouble());
    EXPECT_DOUBLE_EQ(huge["tx_bytes"].toDouble(), 18446744073709551615.0);

    QJsonObject partial = json;
    partial.remove("estimated_rtt");
    // A missing key reads as 0, and an empty object gives all zeros.
    EXPECT_EQ(wireguard::wgstats(partial).estimated_rtt, 0);
    const wireguard::wgstats empty{QJsonObject()};
    EXPECT_EQ(empty.tx_bytes, 0u);
    EXPECT_EQ(empty.time_since_last_handshake, 0);
}

} // namespace
