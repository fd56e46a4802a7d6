#include "TurnSlices.h"

#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

// Runs one turn of the event loop: what was due before it, nothing that becomes due while it runs.
void oneTurn() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace

TEST(TurnSlices, EachTurnRunsAtMostItsShareAndOtherSourcesRunBetween) {
    int left = 1000;
    int steps = 0;
    TurnSlices slices(10, [&] {
        ++steps;
        return --left > 0;
    });
    // Another source of the loop: a timer that is due every turn.
    int otherTicks = 0;
    QTimer other;
    other.setInterval(0);
    QObject::connect(&other, &QTimer::timeout, [&] { ++otherTicks; });
    other.start();

    slices.run();
    EXPECT_EQ(steps, 10);
    EXPECT_TRUE(slices.pending());
    slices.run(); // a slice is due: this one waits its turn
    EXPECT_EQ(steps, 10);

    int turns = 0;
    while (slices.pending() && turns < 1000) {
        const int before = steps;
        oneTurn();
        ++turns;
        EXPECT_LE(steps - before, 10);
    }
    EXPECT_EQ(steps, 1000);
    EXPECT_FALSE(slices.pending());
    EXPECT_GE(otherTicks, turns / 2) << "the other source starved while the slices ran";
}

TEST(TurnSlices, WorkThatArrivesLaterStartsAgainAndCancelDropsTheDueSlice) {
    int left = 3;
    int steps = 0;
    TurnSlices slices(5, [&] {
        ++steps;
        return --left > 0;
    });
    slices.run();
    EXPECT_EQ(steps, 3);
    EXPECT_FALSE(slices.pending());

    left = 20;
    slices.run();
    EXPECT_EQ(steps, 8);
    EXPECT_TRUE(slices.pending());
    slices.cancel();
    oneTurn();
    EXPECT_EQ(steps, 8);

    slices.runNextTurn();
    EXPECT_EQ(steps, 8);
    oneTurn();
    EXPECT_EQ(steps, 13);
}

// A slice with a cost budget ends once its steps spent it, whatever their count: the step that passes the budget
// is the turn's last, and a step always runs (one piece larger than the budget still goes on).
TEST(TurnSlices, ACostBudgetEndsASliceBeforeItsCountOfSteps) {
    std::vector<qint64> costs{30, 30, 50, 200, 10, 10, 10, 10, 10, 10, 10, 10, 10};
    std::size_t next = 0;
    std::unique_ptr<TurnSlices> slices;
    slices = std::make_unique<TurnSlices>(8, 100, [&] {
        slices->spend(costs[next++]);
        return next < costs.size();
    });
    std::vector<std::size_t> perTurn;
    std::size_t before = 0;
    slices->run();
    perTurn.push_back(next - before);
    for (int turn = 0; turn < 10 && slices->pending(); ++turn) {
        before = next;
        oneTurn();
        perTurn.push_back(next - before);
    }
    EXPECT_EQ(next, costs.size());
    // 30+30+50 passes 100; 200 alone; then eight of 10 (the count of steps ends that slice); the last.
    EXPECT_EQ(perTurn, (std::vector<std::size_t>{3, 1, 8, 1}));
}

TEST(TurnSlices, AStepMayDestroyTheSlicesAndAReentrantRunWaits) {
    auto owner = std::make_unique<QObject>();
    int steps = 0;
    TurnSlices* slices = nullptr;
    slices = new TurnSlices(
        4,
        [&] {
            ++steps;
            if (steps == 1) {
                slices->run(); // as a signal of the step would: no second slice inside this one
                return true;
            }
            owner.reset();
            return true;
        },
        owner.get());
    slices->run();
    EXPECT_EQ(steps, 2);
    EXPECT_EQ(owner, nullptr);
    oneTurn();
    EXPECT_EQ(steps, 2);
}
