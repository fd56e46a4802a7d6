#include "LogBudget.h"

#include "LogCapture.h"
#include "Logger.h"

#include <QTemporaryFile>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

using tavro::test::LogCapture;
using namespace std::chrono_literals;

namespace {

struct FakeClock {
    LogBudget::Clock::time_point now = LogBudget::Clock::time_point(1000h);
    std::function<LogBudget::Clock::time_point()> source() {
        return [this] { return now; };
    }
};

const LogBudget::Kind faults{"faults", "LogBudgetTest", 4, "{} faults logged: further ones are counted",
                             "{} further faults were not logged one by one"};
const LogBudget::Kind routes{"routes", "LogBudgetTest", 10, "", "{} more route lines"};

// How many of `count` lines, one every `every`, the budget lets through.
int taken(LogBudget& budget, FakeClock& clock, const std::string& party, const LogBudget::Kind& kind, int count,
          std::chrono::milliseconds every = 0ms) {
    int passed = 0;
    for (int i = 0; i < count; ++i) {
        passed += budget.take(party, kind) ? 1 : 0;
        clock.now += every;
    }
    return passed;
}

int countOf(const LogCapture& log, const std::string& fragment) {
    int n = 0;
    for (const auto& text : log.texts()) {
        n += text.find(fragment) != std::string::npos ? 1 : 0;
    }
    return n;
}

} // namespace

TEST(LogBudget, ABurstThenOneLineASecondPerKindAndParty) {
    struct Case {
        const char* what;
        int lines;
        std::chrono::milliseconds every;
        int expected;
    };
    const Case cases[] = {
        {"within the burst", 4, 0ms, 4},
        {"a burst past it", 1000, 0ms, 4},
        {"a line every half second for a minute", 120, 500ms, 4 + 59}, // the last comes 59.5 s after the first
        {"a line every two seconds never runs dry", 30, 2000ms, 30},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        LogBudget budget(LogBudget::Figures{}, clock.source());
        EXPECT_EQ(taken(budget, clock, "account 1000", faults, c.lines, c.every), c.expected) << c.what;
    }
}

TEST(LogBudget, PartiesHaveTheirOwnBudgetsAndKeepThemAcrossScopes) {
    FakeClock clock;
    LogBudget budget(LogBudget::Figures{}, clock.source());
    EXPECT_EQ(taken(budget, clock, "account 1000", faults, 50), 4);
    // Another account and another kind are not touched by it.
    EXPECT_EQ(taken(budget, clock, "account 1001", faults, 50), 4);
    EXPECT_EQ(taken(budget, clock, "account 1000", routes, 50), 10);
    // What ends a connection ends nothing here: a new scope of the same party finds the budget spent.
    {
        LogBudget::Scope connection("account 1000");
        EXPECT_FALSE(budget.take(faults));
    }
    {
        LogBudget::Scope nextConnection("account 1000");
        EXPECT_FALSE(budget.take(faults));
    }
    // Without a scope a line is not anyone's.
    EXPECT_TRUE(budget.take(faults));
}

TEST(LogBudget, OnePartyWritesAtMostTheFigureAMinuteOverAllKinds) {
    FakeClock clock;
    LogBudget budget(LogBudget::Figures{}, clock.source());
    // 200 kinds, each with a large burst, fifty lines a second for three minutes.
    std::vector<int> perSecond;
    for (int second = 0; second < 180; ++second) {
        int passed = 0;
        for (int line = 0; line < 50; ++line) {
            const LogBudget::Kind kind{"kind " + std::to_string((second * 50 + line) % 200), "LogBudgetTest", 100, "",
                                       "{} more"};
            passed += budget.take("gateway g", kind) ? 1 : 0;
        }
        perSecond.push_back(passed);
        clock.now += 1s;
    }
    for (std::size_t start = 0; start + 60 <= perSecond.size(); ++start) {
        int inMinute = 0;
        for (std::size_t s = start; s < start + 60; ++s) {
            inMinute += perSecond[s];
        }
        EXPECT_LE(inMinute, 1000) << "the minute from second " << start;
    }
    // Not starved either: the steady rate is half the figure a minute.
    EXPECT_GE(perSecond.back(), 7);
}

TEST(LogBudget, HeldLinesAreCountedOnceAWindowPerKind) {
    LogCapture log("LogBudgetTest");
    FakeClock clock;
    LogBudget budget(LogBudget::Figures{}, clock.source());
    // Ten minutes of a line every 100 ms.
    for (int i = 0; i < 6000; ++i) {
        budget.take("account 1000", faults);
        clock.now += 100ms;
    }
    clock.now += 1min;
    budget.sweep();
    // The burst, one line a second, and per minute one notice and one count: nothing like 6000 lines.
    EXPECT_EQ(countOf(log, "4 faults logged: further ones are counted"), 10);
    const int counts = countOf(log, "further faults were not logged one by one");
    EXPECT_EQ(counts, 10);
    // A window that held nothing says nothing; the counts add up to what was held back.
    EXPECT_EQ(log.texts().size(), 20u);

    // Once quiet, the next window's count is written when it ends, not at once.
    LogCapture later("LogBudgetTest");
    clock.now += 10min;
    EXPECT_EQ(taken(budget, clock, "account 1000", faults, 10), 4);
    budget.sweep();
    EXPECT_EQ(countOf(later, "6 further faults were not logged one by one"), 0);
    clock.now += 61s;
    budget.sweep();
    EXPECT_EQ(countOf(later, "6 further faults were not logged one by one"), 1);
}

TEST(LogBudget, ManyPartiesAreForgottenOldestFirst) {
    FakeClock clock;
    LogBudget::Figures figures;
    figures.parties = 8;
    LogBudget budget(figures, clock.source());
    EXPECT_EQ(taken(budget, clock, "account 1", faults, 10), 4);
    for (int i = 0; i < 100; ++i) {
        clock.now += 1ms;
        taken(budget, clock, "gateway " + std::to_string(i), faults, 1);
        // The party still being charged is touched last, so it is not the one forgotten.
        clock.now += 1ms;
        EXPECT_FALSE(budget.take("account 1", faults)) << i;
    }
}

// Lines written on a thread while a party's scope is open are charged to it in the program's sink.
TEST(LogBudget, TheSinkChargesLinesWrittenInAPartysScope) {
    QTemporaryFile captured;
    ASSERT_TRUE(captured.open());
    std::fflush(stderr);
    const int savedStderr = ::dup(2);
    ASSERT_GE(savedStderr, 0);
    ASSERT_GE(::dup2(captured.handle(), 2), 0);
    tavro_logger::setLogToStdErr(true);
    const auto logger = tavro_logger::namedLogger("LogBudgetSinkTest");
    {
        LogBudget::Scope scope(LogBudget::accountParty(424242));
        for (int i = 0; i < 500; ++i) {
            logger->warn("line in scope {}", i);
        }
        // A line paid for by take() is not charged twice.
        const LogBudget::Kind own{"own", "LogBudgetSinkTest", 500, "", ""};
        int paid = 0;
        for (int i = 0; i < 10; ++i) {
            if (LogBudget::shared().take(own)) {
                logger->warn("paid line {}", i);
                ++paid;
            }
        }
        EXPECT_EQ(paid, 10);
    }
    for (int i = 0; i < 100; ++i) {
        logger->warn("line outside {}", i);
    }
    std::fflush(stderr);
    ::dup2(savedStderr, 2);
    ::close(savedStderr);

    QFile file(captured.fileName());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_EQ(text.count(QStringLiteral("line in scope")), LogBudget::burstPerLogger);
    EXPECT_EQ(text.count(QStringLiteral("paid line")), 10);
    EXPECT_EQ(text.count(QStringLiteral("line outside")), 100);

    // The count line of what the sink held back names the party, once its window has ended.
    LogCapture log("LogBudgetSinkTest");
    FakeClock clock;
    LogBudget::shared().reset(LogBudget::Figures{}, clock.source());
    {
        LogBudget::Scope scope(LogBudget::gatewayParty("gw.example"));
        for (int i = 0; i < 40; ++i) {
            logger->warn("line in scope {}", i);
        }
    }
    clock.now += 61s;
    LogBudget::shared().sweep();
    LogBudget::shared().reset(LogBudget::Figures{});
    EXPECT_TRUE(
        log.contains(spdlog::level::info, "8 more lines caused by gateway gw.example were not logged one by one"));
    // A party's name from outside is no longer than a host name.
    EXPECT_EQ(LogBudget::gatewayParty(std::string(100000, 'h')).size(), std::string("gateway ").size() + 255);
}
