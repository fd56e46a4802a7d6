#include "ChannelRecords.h"
#include "HostileUser.h"
#include "platform/EventLog.h"
#include "platform/Registry.h"

#include <algorithm>
#include <chrono>
#include <grp.h>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <unistd.h>

using servicelab::firstServiceRecord;
using servicelab::serviceRecords;
using servicelab::serviceRecordsAfter;
using servicelab::timesLogged;
using tavro::test::connectTo;
using tavro::test::exitCodeOf;
using tavro::test::forkAsUser;
using tavro::test::greetedAsSession;
using tavro::test::HostileUserTest;
using tavro::test::nowMs;
using tavro::test::sendHandled;
using tavro::test::TestUser;
namespace state = platform::services::state;
using namespace std::chrono;

// What a client's requests cost root's channel in records and in bytes as the channel stores them: whatever text a
// request carries and however often it comes, one party's lines stay within its figures and the service's start
// record stays in its channel.
namespace {

// One party's figures: records and bytes of channel a minute, and what one record may cost.
constexpr std::size_t recordsPerMinute = 1000;
constexpr std::size_t bytesPerMinute = 1024 * 1024;
constexpr std::size_t bytesPerRecord = 8 * 1024;

// A text the channel's escaping makes six times longer: 40,000 '"', as a JSON string's content.
std::string quotes() {
    std::string text;
    for (int i = 0; i < 40000; ++i) {
        text += "\\\"";
    }
    return text;
}

// What the records after a marker cost the channel's file, each with its line end.
struct Cost {
    std::size_t records = 0;
    std::size_t bytes = 0;
    std::size_t largest = 0;
};

Cost costOf(const std::vector<std::string>& records) {
    Cost cost;
    for (const auto& record : records) {
        cost.records += 1;
        cost.bytes += record.size() + 1;
        cost.largest = std::max(cost.largest, record.size() + 1);
    }
    return cost;
}

// A run's figures against a minute's, pro-rated for a longer run; a short run may have a whole minute's.
void expectWithinAMinutesFigures(const Cost& cost, duration<double> took, const std::string& what) {
    const double minutes = std::max(took.count() / 60, 1.0);
    std::cout << "[ cost ] " << what << ": " << cost.records << " records, " << cost.bytes << " bytes in "
              << static_cast<long>(took.count()) << " s, the largest record " << cost.largest
              << " bytes; a minute (a shorter run counted as one): "
              << static_cast<long>(static_cast<double>(cost.records) / minutes) << " records, "
              << static_cast<long>(static_cast<double>(cost.bytes) / minutes) << " bytes\n";
    EXPECT_LE(static_cast<double>(cost.records), recordsPerMinute * minutes) << what;
    EXPECT_LE(static_cast<double>(cost.bytes), bytesPerMinute * minutes) << what;
    EXPECT_LE(cost.largest, bytesPerRecord) << what;
}

void setChannelSize(unsigned bytes) {
    platform::openRegistryPath("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application")
        ->setValue("MaxSize", bytes);
}

// A request whose text fields a line of the service shows; "{}" stands for the long text.
struct TextField {
    const char* name;
    const char* lines;
    bool loggedAtInfo; // false: only a debug line shows it
};

const TextField textFields[] = {
    {"claimed SID", R"({"message_type":20,"user_sid":"{}","user_session_id":0})", true},
    {"locale", R"({"message_type":22,"locale":"{}"})", true},
    {"log level name", R"({"message_type":34,"log_level":"{}"})", true},
    {"login",
     R"({"message_type":15,"ngfw_host":"127.0.0.1:9","login":"{}","password":"p"})"
     "\n"
     R"({"message_type":18})",
     true},
    {"gateway host",
     R"({"message_type":15,"ngfw_host":"{}","login":"loop","password":"p"})"
     "\n"
     R"({"message_type":18})",
     true},
    {"SSO domain",
     R"({"message_type":16,"ngfw_host":"127.0.0.1:9","dc_domain":"{}"})"
     "\n"
     R"({"message_type":18})",
     true},
    {"client version",
     R"({"message_type":25,"company_name":"{}","version_major":1,"version_minor":0,"version_patch":0})", false},
    {"whole request", R"({"message_type":10,"padding":"{}"})", false},
};

class LogCostTest : public HostileUserTest, public ::testing::WithParamInterface<const char*> {};

class LogPartyTest : public HostileUserTest {};

} // namespace

// For each text field a request logs, a fresh account's client sends it carrying 40,000 '"' in a loop over new
// connections for a few seconds, at the default level and at debug (which any client may set): no record costs the
// channel more than about 8 KiB, the account's records and bytes stay within a minute's figures, and the service's
// start record stays in its channel (each account may spend its figures: the channel holds them all and more).
TEST_P(LogCostTest, LongTextsInEveryFieldCostTheChannelBoundedBytes) {
    constexpr auto loopTime = seconds(5);
    setChannelSize(static_cast<unsigned>(2 * std::size(textFields) * bytesPerMinute));
    const uint32_t pid = startRunning();
    const std::string first = firstServiceRecord();
    ASSERT_NE(first, "");
    ASSERT_EQ(timesLogged("Service version: "), 1u);
    const std::string level = GetParam();
    if (level != "info") {
        const auto set = lab->pipe({QString(R"({"message_type": 34, "log_level": "%1"})").arg(level.c_str())},
                                   {"SetLogLevel"}, user.name());
        ASSERT_EQ(set.exitCode, 0) << set.err;
    }
    const std::string text = quotes();
    std::vector<std::unique_ptr<TestUser>> accounts;
    int round = 0;
    for (const TextField& field : textFields) {
        if (level == "info" && !field.loggedAtInfo) {
            continue;
        }
        SCOPED_TRACE(field.name);
        // An account of its own for each field: a party's figures are its own, whatever another spent before. Each
        // is kept until the end, so that no later one is given the same uid.
        accounts.push_back(std::make_unique<TestUser>("tavrolc"));
        const TestUser& account = *accounts.back();
        ASSERT_TRUE(account.valid());
        std::string lines = field.lines;
        for (std::size_t at = lines.find("{}"); at != std::string::npos; at = lines.find("{}", at + text.size())) {
            lines.replace(at, 2, text);
        }
        lines += "\n";
        const std::string marker = "cost-mark-" + level + "-" + std::to_string(++round);
        ASSERT_TRUE(markChannel(marker));
        const std::string path = socketPath;
        const auto started = steady_clock::now();
        const pid_t looper = forkAsUser(account, [&] {
            long long handled = 0;
            for (const long long end = nowMs() + duration_cast<milliseconds>(loopTime).count(); nowMs() < end;) {
                const int fd = connectTo(path);
                if (fd < 0) {
                    continue;
                }
                if (greetedAsSession(fd, 5000) && sendHandled(fd, lines, 30000)) {
                    ++handled;
                }
                ::close(fd);
            }
            return handled >= 5 ? 0 : 5;
        });
        ASSERT_GT(looper, 0);
        EXPECT_EQ(exitCodeOf(looper), 0) << "hardly any request of the loop was handled";
        // Root is answered again once the loop's last requests are done.
        ASSERT_TRUE(rootIsAnswered(seconds(60)).has_value()) << "the service no longer answers";
        const auto took = duration<double>(steady_clock::now() - started);
        expectWithinAMinutesFigures(costOf(serviceRecordsAfter(marker)), took, level + " / " + field.name);
        EXPECT_EQ(firstServiceRecord(), first) << "the service's first record was pushed out";
        EXPECT_EQ(timesLogged("Service version: "), 1u) << "the service's start record was pushed out";
    }
    EXPECT_EQ(timesLogged("Service version: "), 1u);
    EXPECT_EQ(lab->record()->processId, pid);
    EXPECT_EQ(lab->service({"--stop"}).exitCode, 0);
    EXPECT_TRUE(lab->waitForState(state::Stopped, 0, 20000));
}

INSTANTIATE_TEST_SUITE_P(Levels, LogCostTest, ::testing::Values("info", "debug"));

// Processes of many uids that are no account of the machine (as the subordinate uids any account may map) connect
// one after another, each sending faulty requests: they are one party, and together cost root's channel no more
// than one party's figures.
TEST_F(LogPartyTest, UidsWithoutAnAccountShareOneParty) {
    constexpr uid_t firstStranger = (1u << 31) + 7000;
    constexpr int strangers = 100;
    setChannelSize(8 * bytesPerMinute);
    startRunning();
    const std::string first = firstServiceRecord();
    ASSERT_NE(first, "");
    const std::string marker = "strangers-mark";
    ASSERT_TRUE(markChannel(marker));
    std::string lines;
    for (int i = 0; i < 20; ++i) {
        lines += R"({"message_type":"x"})"
                 "\n"
                 R"({"message_type":34,"log_level":"x"})"
                 "\n";
    }
    const std::string path = socketPath;
    const auto started = steady_clock::now();
    int connected = 0;
    for (uid_t uid = firstStranger; uid < firstStranger + strangers; ++uid) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
                ::_exit(126);
            }
            // Taken in turn: the service serves one client at a time and refuses the others.
            for (const long long end = nowMs() + 20000; nowMs() < end;) {
                const int fd = connectTo(path);
                if (fd < 0) {
                    continue;
                }
                if (!greetedAsSession(fd, 5000)) {
                    ::close(fd);
                    continue;
                }
                const bool sent = sendHandled(fd, lines, 30000);
                ::close(fd);
                ::_exit(sent ? 0 : 2);
            }
            ::_exit(3);
        }
        ASSERT_GT(child, 0);
        connected += exitCodeOf(child) == 0 ? 1 : 0;
    }
    EXPECT_EQ(connected, strangers);
    ASSERT_TRUE(rootIsAnswered(seconds(60)).has_value()) << "the service no longer answers";
    const auto took = duration<double>(steady_clock::now() - started);
    expectWithinAMinutesFigures(costOf(serviceRecordsAfter(marker)), took,
                                std::to_string(strangers) + " uids without an account");
    EXPECT_EQ(firstServiceRecord(), first);
    EXPECT_EQ(lab->service({"--stop"}).exitCode, 0);
    EXPECT_TRUE(lab->waitForState(state::Stopped, 0, 20000));
}

// An account sends many more faulty requests than its burst, and the service is stopped before the window that
// holds them back ends: what was held back is counted in a line before the stop's last record.
TEST_F(LogPartyTest, WhatIsHeldBackIsCountedAtTheStop) {
    startRunning();
    std::string lines;
    for (int i = 0; i < 3000; ++i) {
        lines += R"({"message_type":"x"})"
                 "\n";
    }
    const std::string path = socketPath;
    const pid_t client = forkAsUser(user, [&] {
        const int fd = connectTo(path);
        return fd >= 0 && sendHandled(fd, lines, 60000) ? 0 : 2;
    });
    ASSERT_GT(client, 0);
    ASSERT_EQ(exitCodeOf(client), 0);
    ASSERT_TRUE(rootIsAnswered(seconds(60)).has_value()) << "the service no longer answers";
    ASSERT_EQ(timesLogged("were not logged one by one"), 0u) << "counted before the stop";

    const auto stopped = lab->service({"--stop"});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
    ASSERT_TRUE(lab->waitForState(state::Stopped, 0, 20000));
    const auto records = serviceRecords();
    ASSERT_FALSE(records.empty());
    EXPECT_NE(records.back().find("SERVICE_STOPPED"), std::string::npos) << records.back();
    const std::string party = "caused by account " + std::to_string(user.uid()) + " were not logged one by one";
    const auto counted = std::find_if(records.begin(), records.end(), [&](const std::string& record) {
        return record.find("further faulty requests of the client were not logged one by one") != std::string::npos ||
               record.find(party) != std::string::npos;
    });
    EXPECT_LT(counted - records.begin(), static_cast<std::ptrdiff_t>(records.size()) - 1)
        << "no count line before the stop's last record";
}
