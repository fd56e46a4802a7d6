#include "Exception.h"
#include "FakeCollectors.h"
#include "LogBudget.h"
#include "LogCapture.h"
#include "StateDirFixture.h"
#include "Ztna/ZtnaHandler.h"
#include "platform/Registry.h"

#include <QDeadlineTimer>
#include <QHostInfo>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace {

const QJsonObject fwRequest{{"type", "ztna"}, {"test_list", QJsonArray{"fw_version"}}};

QJsonObject periodic(double minutes) {
    QJsonObject request = fwRequest;
    request["period"] = minutes;
    return request;
}

QString versionOf(const QVariant& report) {
    return report.value<QJsonValue>().toObject()["firewall"].toArray().at(0).toObject()["version"].toString();
}

// Runs the event loop until the condition holds, within a bound.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return condition();
}

// Waits, within a bound, until the spy holds at least that many signals.
bool waitFor(QSignalSpy& spy, int count, int timeoutMs = 10000) {
    QDeadlineTimer deadline(timeoutMs);
    while (spy.count() < count && !deadline.hasExpired()) {
        spy.wait(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    }
    return spy.count() >= count;
}

// The shortest period a request may set (the machine setting), in ms.
void setMinimumPeriod(const QVariant& ms) {
    auto settings = platform::openSettings(QSettings::SystemScope, "Tavro", "Agent");
    if (ms.isValid()) {
        settings->setValue("PostureMinimumPeriodMs", ms);
    } else {
        settings->remove("PostureMinimumPeriodMs");
    }
    settings->sync();
}

class CoordinatorCycleTest : public tavro::test::StateDirFixture {
protected:
    void SetUp() override {
        StateDirFixture::SetUp();
        // The schedules below run at 60 ms.
        setMinimumPeriod(50);
    }

    // A coordinator does not wait for its collections when it goes: the latch they use must outlive them.
    void TearDown() override {
        control.release();
        QDeadlineTimer deadline(10000);
        for (;;) {
            {
                std::lock_guard lock(control.mutex);
                if (control.finished >= control.entered || deadline.hasExpired()) {
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        StateDirFixture::TearDown();
    }

    std::unique_ptr<Ztna::ZtnaHandler> make() {
        return std::make_unique<Ztna::ZtnaHandler>(Ztna::ZtnaCollectors{.firewall = new LatchedFirewall(control)});
    }

    // A collection thread may still leave the latch after the test: each test's control outlives the program's tests.
    static LatchedFirewall::Control& newControl() {
        static auto* const controls = new std::deque<LatchedFirewall::Control>;
        return controls->emplace_back();
    }
    LatchedFirewall::Control& control = newControl();
};

TEST_F(CoordinatorCycleTest, AStalePartIsDroppedAndOnlyTheCurrentCycleIsReported) {
    auto coordinator = make();
    QSignalSpy reports(coordinator.get(), &Ztna::ZtnaHandler::collected);
    control.hold();
    coordinator->updateFlags(fwRequest);
    coordinator->collect(QUuid::createUuid());
    ASSERT_TRUE(control.waitEntered(1));
    // The first cycle's part is queued, not yet delivered, when the second cycle starts.
    control.release();
    coordinator->updateFlags(fwRequest);
    coordinator->collect(QUuid::createUuid());
    ASSERT_TRUE(waitFor(reports, 1));
    QCoreApplication::processEvents();
    ASSERT_EQ(reports.count(), 1);
    EXPECT_EQ(versionOf(reports.at(0).at(0)), "2");
}

TEST_F(CoordinatorCycleTest, TheSameRequestTwiceIsAnsweredTwice) {
    auto coordinator = make();
    QSignalSpy reports(coordinator.get(), &Ztna::ZtnaHandler::collected);
    for (int i = 1; i <= 2; ++i) {
        coordinator->updateFlags(fwRequest);
        coordinator->collect(QUuid::createUuid());
        ASSERT_TRUE(waitFor(reports, i));
    }
    EXPECT_EQ(reports.count(), 2);
    const QJsonObject report = reports.at(1).at(0).value<QJsonValue>().toObject();
    EXPECT_EQ(report.keys(), (QStringList{"antivirus", "firewall", "kb_list", "node_name", "operation_system",
                                          "proc_list", "reg_key_list", "service_list", "type"}));
    EXPECT_EQ(report["node_name"].toString(), QHostInfo::localHostName());
}

TEST_F(CoordinatorCycleTest, APeriodicRequestReportsTheFirstCycleTwiceThenOneCyclePerTick) {
    auto coordinator = make();
    QSignalSpy reports(coordinator.get(), &Ztna::ZtnaHandler::collected);
    coordinator->updateFlags(periodic(0.001)); // 60 ms
    coordinator->collect(QUuid::createUuid());
    ASSERT_TRUE(waitFor(reports, 4));
    // At its end, at the first tick (the same cycle), then each tick the cycle that completed before it.
    EXPECT_EQ(versionOf(reports.at(0).at(0)), "1");
    EXPECT_EQ(versionOf(reports.at(1).at(0)), "1");
    EXPECT_EQ(versionOf(reports.at(2).at(0)), "2");
    EXPECT_EQ(versionOf(reports.at(3).at(0)), "3");

    // A new request stops the schedule at once: its own single report, nothing more.
    coordinator->updateFlags(fwRequest);
    const int before = reports.count();
    coordinator->collect(QUuid::createUuid());
    ASSERT_TRUE(waitFor(reports, before + 1));
    QTest::qWait(300); // five periods of the old schedule
    EXPECT_EQ(reports.count(), before + 1);
}

TEST_F(CoordinatorCycleTest, ATickMeetingARunningCollectionSendsNothingAndWaits) {
    auto coordinator = make();
    QSignalSpy reports(coordinator.get(), &Ztna::ZtnaHandler::collected);
    control.holdCall = 3; // the cycle started at the second tick
    // Let it go from another thread long after the third tick has come and waits for it on this thread.
    std::thread releaser([this] {
        control.waitEntered(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        control.release();
    });
    coordinator->updateFlags(periodic(0.001));
    coordinator->collect(QUuid::createUuid());
    ASSERT_TRUE(waitFor(reports, 4));
    releaser.join();
    // 1 at its end and at the first tick, 2 at the second; the third tick sent nothing, and the held cycle's
    // late part was dropped: a later tick sends a cycle started after it (the overdue tick may come at once).
    EXPECT_EQ(versionOf(reports.at(2).at(0)), "2");
    EXPECT_GE(versionOf(reports.at(3).at(0)).toInt(), 4);
}

TEST_F(CoordinatorCycleTest, StopOrDestructionWithAWorkerRunningReportsNothingAfterwards) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destruction" : "stop");
        LatchedFirewall::Control local;
        auto coordinator =
            std::make_unique<Ztna::ZtnaHandler>(Ztna::ZtnaCollectors{.firewall = new LatchedFirewall(local)});
        int reports = 0;
        QObject counter;
        QObject::connect(coordinator.get(), &Ztna::ZtnaHandler::collected, &counter, [&reports] { ++reports; });
        local.hold();
        coordinator->updateFlags(periodic(0.001));
        coordinator->collect(QUuid::createUuid());
        ASSERT_TRUE(local.waitEntered(1));
        std::thread releaser([&local] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            local.release();
        });
        if (destroy) {
            coordinator.reset();
        } else {
            coordinator->stop();
            EXPECT_EQ(coordinator->flagsValue(), 0);
        }
        releaser.join();
        // Not waited for: it ends by itself once let go, and its part goes nowhere.
        EXPECT_TRUE(waitUntil([&local] {
            std::lock_guard lock(local.mutex);
            return local.finished == 1;
        }));
        QTest::qWait(200);
        EXPECT_EQ(reports, 0);
    }
}

// The event loop never waits for a collection: while one is held, a new request, stop and the coordinator's end
// each return at once. The held part is dropped; the newest request is answered once the held one has ended.
TEST_F(CoordinatorCycleTest, NeitherANewRequestNorStopNorTheEndWaitsForARunningCollection) {
    using namespace std::chrono;
    const auto atOnce = [](const std::function<void()>& step) {
        const auto start = steady_clock::now();
        step();
        const auto took = duration_cast<milliseconds>(steady_clock::now() - start);
        return took < milliseconds(500) ? testing::AssertionSuccess()
                                        : testing::AssertionFailure() << "took " << took.count() << " ms";
    };
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destruction" : "stop");
        LatchedFirewall::Control local;
        const auto counted = [&local](int LatchedFirewall::Control::*field) {
            std::lock_guard lock(local.mutex);
            return local.*field;
        };
        auto coordinator =
            std::make_unique<Ztna::ZtnaHandler>(Ztna::ZtnaCollectors{.firewall = new LatchedFirewall(local)});
        QSignalSpy reports(coordinator.get(), &Ztna::ZtnaHandler::collected);
        local.hold();
        coordinator->updateFlags(fwRequest);
        coordinator->collect(QUuid::createUuid());
        ASSERT_TRUE(local.waitEntered(1));

        EXPECT_TRUE(atOnce([&] {
            coordinator->updateFlags(fwRequest);
            coordinator->collect(QUuid::createUuid());
        }));
        QCoreApplication::processEvents();
        EXPECT_EQ(counted(&LatchedFirewall::Control::entered), 1); // the new one waits for the held one's end
        local.release();
        ASSERT_TRUE(waitFor(reports, 1));
        EXPECT_EQ(versionOf(reports.at(0).at(0)), "2");

        local.hold();
        coordinator->updateFlags(fwRequest);
        coordinator->collect(QUuid::createUuid());
        ASSERT_TRUE(local.waitEntered(3));
        EXPECT_TRUE(atOnce([&] {
            if (destroy) {
                coordinator.reset();
            } else {
                coordinator->stop();
            }
        }));
        local.release();
        EXPECT_TRUE(waitUntil([&] { return counted(&LatchedFirewall::Control::finished) == 3; }));
        QTest::qWait(100);
        EXPECT_EQ(reports.count(), 1);
    }
}

TEST_F(CoordinatorCycleTest, TwoCoordinatorsKeepTheirOwnSchedules) {
    auto user = make();
    LatchedFirewall::Control deviceControl;
    Ztna::ZtnaHandler device(Ztna::ZtnaCollectors{.firewall = new LatchedFirewall(deviceControl)});
    QSignalSpy userReports(user.get(), &Ztna::ZtnaHandler::collected);
    QSignalSpy deviceReports(&device, &Ztna::ZtnaHandler::collected);
    user->updateFlags(periodic(0.001));
    user->collect(QUuid::createUuid());
    ASSERT_TRUE(waitFor(userReports, 2));
    // The other coordinator's request and its stop leave the first one's schedule running.
    device.updateFlags(fwRequest);
    device.collect(QUuid::createUuid());
    ASSERT_TRUE(waitFor(deviceReports, 1));
    device.stop();
    const int before = userReports.count();
    ASSERT_TRUE(waitFor(userReports, before + 2));
    EXPECT_EQ(deviceReports.count(), 1);
}

TEST_F(CoordinatorCycleTest, AThrowingCollectorGivesItsEmptyPartAndTheReportStillGoesOut) {
    const std::vector<std::pair<const char*, std::function<void()>>> throwers = {
        {"tavro::Exception", [] { throw tavro::Exception("Unable to create INetFwPolicy2 instanse"); }},
        {"std::invalid_argument", [] { throw std::invalid_argument("stoll"); }},
        {"not an exception class", [] { throw 42; }},
    };
    for (const auto& [name, thrower] : throwers) {
        SCOPED_TRACE(name);
        tavro::test::LogCapture log("FirewallHandler");
        control.thrower = thrower;
        auto coordinator = make();
        QSignalSpy reports(coordinator.get(), &Ztna::ZtnaHandler::collected);
        coordinator->updateFlags(fwRequest);
        coordinator->collect(QUuid::createUuid());
        ASSERT_TRUE(waitFor(reports, 1));
        EXPECT_EQ(reports.at(0).at(0).value<QJsonValue>().toObject()["firewall"], QJsonArray());
        EXPECT_TRUE(waitUntil([&log] { return log.mentions("ZTNA collect failed"); }));
    }
}

// What a gateway's posture request makes the log say is that gateway's: each collection runs, and each report is
// handed back, in the party of the message that asked for it, the periodic cycles of its schedule included; a
// request of another gateway that waits for a running collection keeps its own party.
TEST_F(CoordinatorCycleTest, CollectionsAndReportsRunInThePartyOfTheRequestThatAskedForThem) {
    const std::string first = LogBudget::gatewayParty("gw-a.example");
    const std::string second = LogBudget::gatewayParty("gw-b.example");
    auto coordinator = make();
    std::vector<std::string> reportParties;
    QObject receiver;
    QObject::connect(coordinator.get(), &Ztna::ZtnaHandler::collected, &receiver,
                     [&reportParties] { reportParties.push_back(LogBudget::currentPartyName()); });
    const auto collectionParties = [this] {
        std::lock_guard lock(control.mutex);
        return control.parties;
    };

    {
        const LogBudget::Scope scope(first);
        coordinator->updateFlags(periodic(0.001)); // 60 ms
        coordinator->collect(QUuid::createUuid());
    }
    // The first cycle, then those the schedule's ticks start on their own.
    ASSERT_TRUE(waitUntil([&] { return reportParties.size() >= 4 && collectionParties().size() >= 4; }));
    EXPECT_EQ(reportParties, std::vector<std::string>(reportParties.size(), first));
    const auto collected = collectionParties();
    EXPECT_EQ(collected, std::vector<std::string>(collected.size(), first));

    coordinator.reset();

    // Another gateway's request meets a running collection: it waits for its end and then runs as its own.
    LatchedFirewall::Control& latch = newControl();
    Ztna::ZtnaHandler next(Ztna::ZtnaCollectors{.firewall = new LatchedFirewall(latch)});
    std::vector<std::string> nextReportParties;
    QObject::connect(&next, &Ztna::ZtnaHandler::collected, &receiver,
                     [&nextReportParties] { nextReportParties.push_back(LogBudget::currentPartyName()); });
    latch.hold();
    {
        const LogBudget::Scope scope(first);
        next.updateFlags(fwRequest);
        next.collect(QUuid::createUuid());
    }
    ASSERT_TRUE(latch.waitEntered(1));
    {
        const LogBudget::Scope scope(second);
        next.updateFlags(fwRequest);
        next.collect(QUuid::createUuid());
    }
    latch.release();
    ASSERT_TRUE(waitUntil([&] { return !nextReportParties.empty(); }));
    EXPECT_EQ(nextReportParties, std::vector<std::string>{second});
    std::lock_guard lock(latch.mutex);
    EXPECT_EQ(latch.parties, (std::vector<std::string>{first, second}));
}

} // namespace

namespace {

TEST_F(CoordinatorCycleTest, TheMinimumPeriodComesFromTheMachineSetting) {
    const std::vector<std::pair<QVariant, int>> cases = {
        {QVariant(), 10000}, {250, 250}, {"1500", 1500}, {0, 10000}, {-5, 10000}, {"soon", 10000},
    };
    for (const auto& [value, expected] : cases) {
        setMinimumPeriod(value);
        EXPECT_EQ(Ztna::minimumPeriod(), expected) << value.toString().toStdString();
    }
}

TEST_F(CoordinatorCycleTest, APeriodBelowTheMinimumIsRaisedToItAndLoggedOnce) {
    setMinimumPeriod(400);
    tavro::test::LogCapture log("ZtnaHandler");
    auto coordinator = make();
    QSignalSpy reports(coordinator.get(), &Ztna::ZtnaHandler::collected);
    // 0.0001 minutes: a 6 ms schedule, some 160 reports a second without the floor.
    for (int request = 0; request < 2; ++request) {
        coordinator->updateFlags(periodic(0.0001));
        coordinator->collect(QUuid::createUuid());
        ASSERT_TRUE(waitFor(reports, 1));
    }
    const int before = reports.count();
    QTest::qWait(1000);
    coordinator->stop();
    // Ticks at 400 and 800 ms (one more may come late on a busy machine).
    EXPECT_GE(reports.count() - before, 1);
    EXPECT_LE(reports.count() - before, 4);
    int warnings = 0;
    for (const auto& line : log.lines()) {
        warnings += line.text.find("asks for a posture report every 6 ms; reporting every 400 ms") != std::string::npos;
    }
    EXPECT_EQ(warnings, 1);
}

} // namespace
