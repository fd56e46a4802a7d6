#include "LogBudget.h"

#include "LogCapture.h"
#include "Logger.h"
#include "platform/EventLog.h"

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
    // Not starved either: the steady rate is a quarter of the figure a minute.
    EXPECT_GE(perSecond.back(), 4);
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
    // The burst, one line a second, and per minute at most one notice and one count: nothing like 6000 lines.
    // The notice says how many lines were written since the last count: the burst first, then what came back.
    EXPECT_EQ(countOf(log, "4 faults logged: further ones are counted"), 1);
    EXPECT_LE(countOf(log, "faults logged: further ones are counted"), 10);
    for (const auto& line : log.lines()) {
        if (line.text.find("faults logged") != std::string::npos) {
            EXPECT_EQ(line.level, spdlog::level::warn) << line.text;
            EXPECT_EQ(line.text.find("0 faults"), std::string::npos) << "a notice that counts nothing";
        }
    }
    const int counts = countOf(log, "further faults were not logged one by one");
    EXPECT_EQ(counts, 10);
    EXPECT_LE(log.texts().size(), 20u);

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

// Any client may set the level to warn or error: the count a holding notice promises is written at that notice's
// level, when its window ends and at the stop alike, so that the log never promises a count it does not give.
TEST(LogBudget, ACountIsWrittenAtTheLevelOfTheNoticeThatPromisedIt) {
    tavro_logger::namedLogger(faults.logger);
    LogCapture log(faults.logger, spdlog::level::warn);
    FakeClock clock;
    LogBudget budget(LogBudget::Figures{}, clock.source());
    EXPECT_EQ(taken(budget, clock, "account 1000", faults, 10), 4);
    clock.now += 61s;
    budget.sweep();
    EXPECT_EQ(taken(budget, clock, "account 1001", faults, 7), 4);
    budget.flush();
    std::vector<std::string> written;
    for (const auto& line : log.lines()) {
        written.push_back(std::string(spdlog::level::to_string_view(line.level).data()) + ": " + line.text);
    }
    const std::vector<std::string> expected = {
        "warning: 4 faults logged: further ones are counted",
        "warning: 6 further faults were not logged one by one",
        "warning: 4 faults logged: further ones are counted",
        "warning: 3 further faults were not logged one by one",
    };
    EXPECT_EQ(written, expected);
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
        for (int i = 0; i < LogBudget::burstPerLogger + 8; ++i) {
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

namespace {

// What the event log keeps of a test record around its text: a fixed frame, as the sink would say.
std::size_t testFrame(std::string_view) {
    return 400;
}

// The bytes the store keeps of a line the budget let through.
std::size_t storedOf(std::string_view text, const LogBudget::Verdict& verdict) {
    return testFrame({}) + platform::eventlog::escapedSize(verdict.cut.empty() ? text : verdict.cut);
}

} // namespace

// A party pays for what the store keeps of its lines: a line of what escaping lengthens is cut to one record's
// bound, and whatever the shape of its lines, no minute holds more than the figures' records and bytes of it.
TEST(LogBudget, APartyPaysForTheBytesItsLinesCostTheStore) {
    struct Case {
        const char* what;
        std::string text;
        bool cut;
    };
    const Case cases[] = {
        {"short plain lines", std::string(80, 'a'), false},
        {"a client's field of quotes", "Client claims SID " + std::string(40000, '"'), true},
        {"lines and ampersands", std::string(20000, '\n') + std::string(20000, '&'), true},
        {"just under the bound", std::string(LogBudget::maxRecordBytes - 400, 'b'), false},
        // A thousand bytes as they come, six thousand as the store keeps them: what the store keeps is charged.
        {"a field of quotes under the bound", std::string(1000, '"'), false},
        {"a UTF-8 text past the bound",
         [] {
             std::string text;
             for (int i = 0; i < 6000; ++i) {
                 text += "\xD0\x96\"";
             }
             return text;
         }(),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeClock clock;
        LogBudget budget(LogBudget::Figures{}, clock.source());
        const LogBudget::Scope scope(LogBudget::accountParty(1000));
        // Three minutes of a line every 100 ms; per second, the lines and bytes let through.
        std::vector<std::pair<int, std::size_t>> perSecond;
        for (int second = 0; second < 180; ++second) {
            std::pair<int, std::size_t> passed{0, 0};
            for (int i = 0; i < 10; ++i) {
                std::vector<LogBudget::Notice> notices;
                const auto verdict = budget.admitLine("LogBudgetTest", c.text, &testFrame, notices);
                if (verdict.write) {
                    const std::size_t stored = storedOf(c.text, verdict);
                    ASSERT_LE(stored, LogBudget::maxRecordBytes);
                    ASSERT_EQ(!verdict.cut.empty(), c.cut);
                    if (c.cut) {
                        EXPECT_NE(verdict.cut.find("[cut, " + std::to_string(c.text.size()) + " bytes in all]"),
                                  std::string::npos);
                        // Never half a UTF-8 sequence before the mark.
                        EXPECT_NE(verdict.cut.find(c.text.substr(0, 64)), std::string::npos);
                    }
                    ++passed.first;
                    passed.second += stored;
                }
                clock.now += 100ms;
            }
            perSecond.push_back(passed);
        }
        for (std::size_t start = 0; start + 60 <= perSecond.size(); ++start) {
            int lines = 0;
            std::size_t bytes = 0;
            for (std::size_t s = start; s < start + 60; ++s) {
                lines += perSecond[s].first;
                bytes += perSecond[s].second;
            }
            EXPECT_LE(lines, 1000) << "the minute from second " << start;
            EXPECT_LE(bytes, 1024u * 1024u) << "the minute from second " << start;
        }
        int lastTenSeconds = 0;
        for (std::size_t s = perSecond.size() - 10; s < perSecond.size(); ++s) {
            lastTenSeconds += perSecond[s].first;
        }
        EXPECT_GT(lastTenSeconds, 0) << "starved";
    }
}

// Lines of no party are the program's own: once it asks for that, each logger has a burst, then a line a second,
// so that a flood of one kind holds back none of the others, and what it held back is counted once a window.
TEST(LogBudget, LinesOfNoPartyDrawFromTheProgramsOwnBudgetPerLogger) {
    FakeClock clock;
    LogBudget budget(LogBudget::Figures{}, clock.source());
    const auto flood = [&](std::string_view logger, int lines) {
        int passed = 0;
        for (int i = 0; i < lines; ++i) {
            std::vector<LogBudget::Notice> notices;
            passed +=
                budget.admitLine(logger, "Ignoring error from UDP packet receive: 10054", &testFrame, notices).write
                    ? 1
                    : 0;
        }
        return passed;
    };
    // Not asked for: nothing is charged.
    EXPECT_EQ(flood("Wireguard_Windows", 2000), 2000);
    budget.setChargeOwnLines(true);
    EXPECT_EQ(flood("Wireguard_Windows", 2000), LogBudget::ownBurstPerLogger);
    EXPECT_EQ(flood("TavroService", 10), 10);
    clock.now += 10s;
    EXPECT_EQ(flood("Wireguard_Windows", 2000), 10);
    // The window's count names no party.
    clock.now += 60s;
    std::vector<LogBudget::Notice> notices;
    budget.admitLine("Wireguard_Windows", "one more", &testFrame, notices);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices.front().logger, "Wireguard_Windows");
    EXPECT_EQ(notices.front().text,
              std::to_string(2 * 2000 - LogBudget::ownBurstPerLogger - 10) + " more lines were not logged one by one");
    // A scope's party is charged instead.
    {
        const LogBudget::Scope scope(LogBudget::accountParty(1000));
        EXPECT_EQ(flood("Wireguard_Windows", 10), 10);
    }
}

// What windows still open hold back is told at the program's stop, not lost with the process; every uid that is no
// account shares one party.
TEST(LogBudget, AStopTellsWhatOpenWindowsHeldBack) {
    LogCapture log("LogBudgetTest");
    FakeClock clock;
    LogBudget budget(LogBudget::Figures{}, clock.source());
    EXPECT_EQ(taken(budget, clock, "account 1000", faults, 3500), 4);
    budget.sweep();
    EXPECT_EQ(countOf(log, "further faults were not logged one by one"), 0);
    budget.flush();
    EXPECT_EQ(countOf(log, "3496 further faults were not logged one by one"), 1);
    budget.flush();
    EXPECT_EQ(countOf(log, "further faults were not logged one by one"), 1);

    EXPECT_EQ(LogBudget::strangerParty(), LogBudget::strangerParty());
    EXPECT_NE(LogBudget::strangerParty(), LogBudget::accountParty(4294967295U));
}

// A line take() paid for is that kind's: when the level filters it out, the next line of another logger on the
// thread is charged as its own, not passed as paid.
TEST(LogBudget, APaidMarkPassesOnlyTheLineOfItsKind) {
    FakeClock clock;
    LogBudget::Figures figures;
    figures.loggerBurst = 1;
    LogBudget budget(figures, clock.source());
    const LogBudget::Scope scope(LogBudget::accountParty(1000));
    ASSERT_TRUE(budget.take(faults));
    // The fault's own line was filtered out; another logger's lines follow.
    std::vector<LogBudget::Notice> notices;
    EXPECT_TRUE(budget.admitLine("OtherLogger", "a line", &testFrame, notices).write);
    EXPECT_FALSE(budget.admitLine("OtherLogger", "a line", &testFrame, notices).write);
    // A paid line of the kind's own logger passes beyond that logger's burst.
    ASSERT_TRUE(budget.take(faults));
    EXPECT_TRUE(budget.admitLine("LogBudgetTest", "a fault", &testFrame, notices).write);
    ASSERT_TRUE(budget.take(faults));
    EXPECT_TRUE(budget.admitLine("LogBudgetTest", "a fault", &testFrame, notices).write);
}
