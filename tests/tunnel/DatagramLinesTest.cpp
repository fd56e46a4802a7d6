#include "Wireguard/DatagramLines.h"
#include "LogBudget.h"

#include <gtest/gtest.h>
#include <string_view>
#include <vector>

namespace {

// The tunnel's logger, as its lines name it.
constexpr std::string_view tunnelLogger = "Wireguard_Windows";

std::size_t recordFrame(std::string_view) {
    return 100;
}

bool written(LogBudget& budget, std::string_view text) {
    std::vector<LogBudget::Notice> notices;
    return budget.admitLine(tunnelLogger, text, &recordFrame, notices).write;
}

} // namespace

// Anyone on the link can make the tunnel's receive thread write a line per datagram. Those lines are drawn from a
// kind of their own in the owner's budget, so that ten minutes of a flood of them leave the tunnel's other lines
// theirs: the thread-stop lines of a logout are all written, and the flood's lines are counted.
TEST(DatagramLines, AFloodOfThemHoldsBackNoneOfTheTunnelsOtherLines) {
    auto now = LogBudget::Clock::now();
    LogBudget budget(LogBudget::Figures{}, [&now] { return now; });
    const LogBudget::Scope owner(LogBudget::accountParty(1000));
    ASSERT_EQ(wireguard::datagramLines.logger, tunnelLogger);
    EXPECT_TRUE(written(budget, "Thread for read from socket is started"));

    int floodLines = 0;
    for (int second = 0; second < 600; ++second) {
        for (int datagram = 0; datagram < 100; ++datagram) {
            if (budget.take(wireguard::datagramLines)) {
                floodLines += written(budget, "Ignoring error from UDP packet receive: 111") ? 1 : 0;
            }
        }
        now += std::chrono::seconds(1);
    }
    // The kind's burst, then about one a second.
    EXPECT_GE(floodLines, wireguard::datagramLines.burst + 590);
    EXPECT_LE(floodLines, wireguard::datagramLines.burst + 600);

    for (const char* line : {"Keep-alive thread is stopped", "Thread for reading from socket is stopped",
                             "Thread for reading from utun is stopped"}) {
        EXPECT_TRUE(written(budget, line)) << line;
    }
    // More than a logger's burst of its other lines in one go would be held; a logout writes a handful.
    int others = 0;
    for (int i = 0; i < LogBudget::burstPerLogger + 10; ++i) {
        others += written(budget, "Thread for reading from utun is stopped") ? 1 : 0;
    }
    EXPECT_LT(others, LogBudget::burstPerLogger + 10);
}
