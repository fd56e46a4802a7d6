/*
 * Checks that raising the service's log level to trace keeps every record of repeated sign-ins.
 * The fixture builds a throw-away gateway in a namespace of its own that authorizes any password
 * login. The test drives five sign-ins and sign-outs from a forked client running as the test
 * user, writing a mark before each one. After the service stops, `linesOfEachSignIn` splits the
 * service records at those marks and counts them by logger, so each later sign-in can be compared
 * with the first.
 */
#include "ChannelRecords.h"
#include "HostileUser.h"
#include "WaitFor.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <chrono>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <sys/socket.h>
#include <unistd.h>

using servicelab::serviceRecords;
using servicelab::timesLogged;
using tavro::test::awaitText;
using tavro::test::connectTo;
using tavro::test::exitCodeOf;
using tavro::test::forkAsUser;
using tavro::test::greetedAsSession;
using tavro::test::HostileUserTest;
using tavro::test::waitFor;
namespace state = platform::services::state;
using namespace std::chrono;

namespace {

// Number of sign-in and sign-out rounds the client runs; the check expects one more mark than
// this.
constexpr int signIns = 5;

// The loggers of the records between each of the account's marks and the next: one map for each sign-in.
std::vector<std::map<std::string, int>> linesOfEachSignIn(const std::string& mark) {
    // Captures the text after "<Data>" up to the first colon or '<', when ": " follows, so
    // "<Data>Tunnel: up" counts under "Tunnel".
    static const QRegularExpression logger("<Data>([^:<]*): ");
    // Records before the first mark are skipped because no map exists for them yet.
    std::vector<std::map<std::string, int>> signIn;
    for (const auto& record : serviceRecords()) {
        // Each record holding the mark opens a new map, so six marks give six maps and the last
        // holds what follows the final mark.
        if (record.find(mark) != std::string::npos) {
            signIn.emplace_back();
        } else if (!signIn.empty()) {
            const auto match = logger.match(QString::fromStdString(record));
            // Records without a logger are still counted, under the empty key, so no line escapes
            // the totals.
            signIn.back()[match.hasMatch() ? match.captured(1).toStdString() : std::string()] += 1;
        }
    }
    return signIn;
}

class TraceSignInTest : public HostileUserTest {
protected:
    // The gateway runs inside its namespace through "ip netns exec", so it is stopped before that
    // namespace is deleted.
    void TearDown() override {
        if (gateway.state() != QProcess::NotRunning) {
            gateway.terminate();
            // Waits up to 10 s for a clean exit before killing it.
            if (!gateway.waitForFinished(10000)) {
                gateway.kill();
                gateway.waitForFinished();
            }
        }
        if (!gatewayNamespace.isEmpty()) {
            QProcess::execute("ip", {"netns", "del", gatewayNamespace});
        }
        HostileUserTest::TearDown();
    }

    // The test gateway in a namespace of its own, joined to the service's by a veth pair: it accepts every password
    // login and orders the WireGuard tunnel, which its wireguard-go completes.
    bool startGateway() {
        // The service's namespace gets one end of the veth pair; the gateway's namespace is named
        // after it with "-gw" appended.
        const QString agent = QString::fromStdString(lab->networkNamespace());
        gatewayNamespace = QString::fromStdString(lab->networkNamespace() + "-gw");
        const QList<QStringList> commands = {
            {"netns", "add", gatewayNamespace},
            {"-n", gatewayNamespace, "link", "set", "lo", "up"},
            {"-n", agent, "link", "set", "lo", "up"},
            {"-n", agent, "link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns", gatewayNamespace},
            {"-n", agent, "addr", "add", "10.99.0.2/24", "dev", "veth0"},
            {"-n", gatewayNamespace, "addr", "add", "10.99.0.1/24", "dev", "veth1"},
            {"-n", agent, "link", "set", "veth0", "up"},
            {"-n", gatewayNamespace, "link", "set", "veth1", "up"},
        };
        // Stops at the first failing "ip" command, leaving the rest unrun; TearDown still deletes
        // the namespace once its name is set.
        for (const auto& command : commands) {
            if (QProcess::execute("ip", command) != 0) {
                return false;
            }
        }
        const QJsonObject authorized{{"send", QJsonObject{{"type", "auth_state"},
                                                          {"authorized", true},
                                                          {"permanent", false},
                                                          {"hip_required", false},
                                                          {"auth_token", "tok"},
                                                          {"session_id", "trace-sign-in"},
                                                          {"connection_type", "agent_udp"},
                                                          {"message", "Welcome"}}}};
        // Under the "authorize" branch the gateway sends the authorized state and then builds the
        // tunnel.
        const QJsonObject password{{"steps", QJsonArray{authorized, QJsonObject{{"tunnel", QJsonObject()}}}}};
        const QJsonArray steps{QJsonObject{{"expect", "version"}},
                               QJsonObject{{"send", QJsonObject{{"type", "update"}, {"need_update", false}}}},
                               QJsonObject{{"branch", QJsonObject{{"authorize", password}}}}};
        const QString config = QString::fromStdString((lab->stateDir() / "gateway.json").string());
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly)) {
            return false;
        }
        file.write(
            QJsonDocument(QJsonObject{{"addresses", QJsonArray{"10.99.0.1"}}, {"wireguard", true}, {"steps", steps}})
                .toJson());
        file.close();
        gateway.start("ip", {"netns", "exec", gatewayNamespace,
                             qEnvironmentVariable("TAVRO_BINARY_DIR") + "/tools/test-gateway/tavro-test-gateway",
                             "--config", config});
        // Waits up to 15 s for the gateway to print "ready" on its standard output.
        return gateway.waitForStarted() &&
               waitFor([&] { return gateway.readAllStandardOutput().contains("ready"); }, 15000);
    }

    QString gatewayNamespace;
    QProcess gateway;
};

} // namespace

// The account raises the level to trace and signs in and out five times in a row, as a user looking into a failing
// sign-in would: every line of each sign-in is written, none is held back to be counted.
TEST_F(TraceSignInTest, FiveSignInsInAMinuteAtTraceLevelLoseNoLine) {
    // The service takes the throw-away gateway's certificate: it runs with its checks switched off.
    lab->putProgramFile("TavroServiceUnchecked",
                        QByteArray("#!/bin/sh\nexec \"$(dirname \"$0\")/TavroService\" --ignore-ssl-errors\n"), true);
    // The service is registered with the wrapper script as its program, so starting it runs
    // TavroService with the extra flag.
    ASSERT_EQ(lab->scm({"install", "TavroService",
                        QString::fromStdString((lab->programDir() / "TavroServiceUnchecked").string())})
                  .exitCode,
              0);
    ASSERT_TRUE(lab->runSupervisor());
    ASSERT_EQ(lab->service({"--start"}).exitCode, 0);
    ASSERT_TRUE(lab->waitForState(state::Running));
    ASSERT_TRUE(lab->waitForClients());
    ASSERT_TRUE(startGateway()) << gateway.readAllStandardError().toStdString();

    const std::string mark = "sign-in-mark";
    // The mark is sent as a log-level value; its records are found afterwards by this text.
    const std::string markLine = R"({"message_type":34,"log_level":")" + mark + "\"}\n";
    const std::string path = socketPath;
    const auto started = steady_clock::now();
    // The lambda runs in a child process as the test user, and its return value becomes the
    // child's exit code, which names the step that failed.
    const pid_t client = forkAsUser(user, [&] {
        const int fd = connectTo(path);
        // Exit code 2: no connection or no greeting within 10 s.
        if (fd < 0 || !greetedAsSession(fd, 10000)) {
            return 2;
        }
        const auto send = [fd](const char* line) {
            return ::send(fd, line, std::strlen(line), MSG_NOSIGNAL) == static_cast<ssize_t>(std::strlen(line));
        };
        // Raises the level to trace and waits for the reply of the same message type before any
        // sign-in starts.
        if (!send(R"({"message_type":34,"log_level":"trace"})"
                  "\n") ||
            !awaitText(fd, "\"message_type\":34", 10000)) {
            return 3;
        }
        for (int i = 0; i < signIns; ++i) {
            // Each round writes its mark first, so every record of that sign-in falls after it.
            if (!send(markLine.c_str()) ||
                !send(R"({"message_type":15,"ngfw_host":"10.99.0.1","login":"alice","password":"x"})"
                      "\n") ||
                !awaitText(fd, "\"message\":\"Connection established\"", 60000)) {
                // Codes 10 to 14 name the sign-in whose connection failed; a failure in the third
                // round gives 12.
                return 10 + i;
            }
            if (!send(R"({"message_type":18})"
                      "\n") ||
                !awaitText(fd, "\"message\":\"Disconnected\"", 60000)) {
                // Codes 20 to 24 name the round whose disconnect was not confirmed within 60 s.
                return 20 + i;
            }
        }
        // The last sign-in's lines end at a mark too.
        return send(markLine.c_str()) &&
                       send(R"({"message_type":10})"
                            "\n") &&
                       awaitText(fd, "\"message_type\":14", 10000)
                   ? 0
                   : 4;
    });
    ASSERT_GT(client, 0);
    ASSERT_EQ(exitCodeOf(client), 0) << gateway.readAllStandardError().toStdString();
    // Measured before the stop, so the printed time covers only the client's rounds.
    const auto took = duration_cast<seconds>(steady_clock::now() - started);

    // What a window still held back would be counted at the stop.
    ASSERT_EQ(lab->service({"--stop"}).exitCode, 0);
    // Waits up to 20 s for the service to report Stopped, so its shutdown records are written
    // before they are read.
    ASSERT_TRUE(lab->waitForState(state::Stopped, 0, 20000));
    const auto signIn = linesOfEachSignIn("from string " + mark);
    // Five marks before the rounds plus the closing one give six groups.
    ASSERT_EQ(signIn.size(), static_cast<std::size_t>(signIns + 1));
    for (int i = 0; i < signIns; ++i) {
        int total = 0;
        std::string loggers;
        for (const auto& [logger, lines] : signIn[i]) {
            total += lines;
            loggers += " " + logger + " " + std::to_string(lines);
        }
        std::cout << "[ sign-in " << i + 1 << " ] " << total << " records:" << loggers << "\n";
    }
    std::cout << "[ sign-ins ] " << signIns << " in " << took.count() << " s\n";
    // No record may report lines that were not logged one by one.
    EXPECT_EQ(timesLogged("were not logged one by one"), 0u);
    for (int i = 1; i < signIns; ++i) {
        SCOPED_TRACE("sign-in " + std::to_string(i + 1));
        // Each later sign-in must log at least as many records per logger as the first; a logger
        // missing from a later round counts as 0.
        for (const auto& [logger, lines] : signIn[0]) {
            EXPECT_GE(signIn[i].count(logger) != 0 ? signIn[i].at(logger) : 0, lines) << logger;
        }
    }
}
