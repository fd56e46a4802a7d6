#include "Diagnostics/DiagnosticsHandler.h"
#include "LogCapture.h"
#include "Recorder.h"
#include "ServiceCore/ClientRelaunch.h"
#include "ServiceCore/ProcessRestart.h"
#include "ServiceCore/TavroService.h"
#include "ServiceFixture.h"
#include "Sessions/DeviceSession.h"
#include "Sessions/UserSession.h"
#include "WaitFor.h"
#include "platform/PeerChild.h"
#include "platform/Registry.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <future>
#include <gtest/gtest.h>
#include <thread>

using servicecore_test::Client;
using tavro::test::LogCapture;
using tavro::test::Recorder;
using tavro::test::waitFor;

namespace {

class ServiceObject : public servicecore_test::ServiceFixture {};

const QByteArray terminalConfig = R"({"terminal_data": {"type": "rdp", "server": "ts.corp.example"}})";
const QByteArray profileConfig =
    R"({"gui_client_options": {}, "profiles": [{"id": "{11111111-1111-1111-1111-111111111111}", "name": "A",
        "source": "json", "profile_options": {"autoselect": true, "autoconnect": true},
        "data": {"type": "sso", "server": "gw.corp.example"}}]})";

size_t indexOf(const std::vector<std::string>& calls, const std::string& call) {
    return static_cast<size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
}

} // namespace

TEST_F(ServiceObject, GreetsEachAcceptedClientInOrderAndWiresTheSessions) {
    setMachineValue("UtmAddress", "gw.corp.example");
    DeviceSession::setEnabledForTest(true);
    startService();
    EXPECT_TRUE(Recorder::instance().has("startAuthorization true")); // the device VPN starts with the service

    Client client;
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.waitForCount(5, 1));
    const auto messages = client.all();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0],
              (QJsonObject{{"message_type", 30}, {"subject", "ngfw_address"}, {"value", "gw.corp.example"}}));
    EXPECT_EQ(messages[1], (QJsonObject{{"message_type", 26}, {"state", 0}, {"message", "Disconnected"}}));
    EXPECT_EQ(messages[2], (QJsonObject{{"message_type", 4}, {"device_vpn_enabled", true}}));
    EXPECT_EQ(messages[3],
              (QJsonObject{{"message_type", 5}, {"state", 0}, {"message", "Tavro Device VPN disconnected. "}}));
    client.take(5);

    // The device session's reports reach the client; the user session's start and end move the device VPN.
    DeviceSession::current()->setStateForTest(eState::DeviceVpn::Processing, "gw2");
    EXPECT_EQ(client.take(5).value("message").toString(), "Tavro Device VPN connecting. gw2");
    Recorder::instance().clear();
    Q_EMIT UserSession::current()->sessionStarting();
    Q_EMIT UserSession::current()->sessionClosed();
    EXPECT_EQ(Recorder::instance().calls(),
              (std::vector<std::string>{"stopAuthorization true", "delayedStartDeviceSession"}));

    // The client's requests reach the session with their texts; 18 clears the stored identity first.
    client.send({{"message_type", 15}, {"ngfw_host", "gw"}, {"login", "alice"}, {"password", "pw"}});
    client.send({{"message_type", 19}, {"2fa_code", "123456"}});
    client.send({{"message_type", 18}});
    EXPECT_TRUE(waitFor([] { return Recorder::instance().has("onUnauthentication"); }));
    EXPECT_TRUE(Recorder::instance().has("onAuthRequest gw alice pw"));
    EXPECT_TRUE(Recorder::instance().has("onConfirm2FA 123456"));
}

TEST_F(ServiceObject, NoAddressMessageWithoutAGatewayAddress) {
    startService();
    Client client;
    ASSERT_TRUE(client.waitForCount(5, 1));
    EXPECT_EQ(client.all().front().value("message_type").toInt(), 26);
    EXPECT_EQ(client.count(30), 0);
}

TEST_F(ServiceObject, DeviceVpnWaitsWhileTheUserConnectsAndNeverRunsInTerminalMode) {
    startService();
    Client client;
    ASSERT_TRUE(client.waitForCount(5, 1));
    for (int state = 0; state <= 9; ++state) {
        Recorder::instance().clear();
        UserSession::current()->setStateForTest(static_cast<eState::Auth>(state), "");
        Q_EMIT DeviceSession::current()->startDeviceSession();
        const bool holds = state >= 2;
        EXPECT_EQ(Recorder::instance().has("startAuthorization true"), !holds) << state;
    }
}

// A client that leaves mid-attempt stopped the device VPN; the device VPN is started again after the delay. One
// that leaves disconnected or after an error changes nothing.
TEST_F(ServiceObject, ClientLeavingMidAttemptRestartsTheDeviceVpnLater) {
    startService();
    for (const auto& [state, restarts] : std::vector<std::pair<eState::Auth, bool>>{{eState::Auth::Connected, true},
                                                                                    {eState::Auth::Waiting2FA, true},
                                                                                    {eState::Auth::Disconnected, false},
                                                                                    {eState::Auth::Error, false}}) {
        auto client = std::make_unique<Client>();
        ASSERT_TRUE(client->waitForCount(5, 1));
        UserSession::current()->setStateForTest(state, "");
        Recorder::instance().clear();
        client->socket().disconnectFromServer();
        EXPECT_TRUE(waitFor([] { return UserSession::current() == nullptr; })) << static_cast<int>(state);
        EXPECT_EQ(Recorder::instance().has("delayedStartDeviceSession"), restarts) << static_cast<int>(state);
    }
}

// A client that left, or whose session ended with an error, is told nothing more: neither the device VPN's reports
// nor configuration changes reach its connection.
TEST_F(ServiceObject, AGoneClientsSubscriptionsEndWithIt) {
    startService();
    for (const bool leaves : {true, false}) {
        auto client = std::make_unique<Client>();
        ASSERT_TRUE(client->waitForCount(5, 1));
        LogCapture log("ClientConnection");
        if (leaves) {
            client->socket().disconnectFromServer();
        } else {
            client->sendRaw("[1]\n");
        }
        ASSERT_TRUE(waitFor([] { return UserSession::current() == nullptr; })) << leaves;
        // Leaving is the normal end of a session, logged at debug only; a protocol error is a warn.
        if (leaves) {
            EXPECT_TRUE(waitFor([&] { return log.contains(spdlog::level::debug, "client disconnected"); }));
        }
        int socketErrors = 0;
        for (const auto& line : log.lines()) {
            const bool socketError = line.level == spdlog::level::warn && line.text.rfind("socket error ", 0) == 0;
            socketErrors += socketError ? 1 : 0;
            EXPECT_TRUE(line.level < spdlog::level::warn || socketError) << leaves << ": " << line.text;
        }
        EXPECT_EQ(socketErrors > 0, !leaves);
        const int before = client->count(5);
        for (const auto state : {eState::DeviceVpn::Processing, eState::DeviceVpn::Error, eState::DeviceVpn::Processing,
                                 eState::DeviceVpn::Authorized}) {
            DeviceSession::current()->setStateForTest(state, "gw2");
        }
        Q_EMIT DeviceSession::current()->authChangedServer("gw2");
        Q_EMIT m_service->customConfigChanged(nullptr);
        // Anything still subscribed would have been written by now; the client would have read it.
        (void)waitFor([] { return false; }, 200);
        EXPECT_EQ(client->count(5), before) << leaves;
        for (const std::string& text : log.texts()) {
            EXPECT_EQ(text.find("Can't write to socket whole message"), std::string::npos) << leaves << ": " << text;
        }
        // The next client gets the device VPN's reports again.
        Client next;
        ASSERT_TRUE(next.waitForCount(5, 1));
        next.take(5); // the greeting's
        DeviceSession::current()->setStateForTest(eState::DeviceVpn::Processing, "gw3");
        EXPECT_EQ(next.take(5).value("message").toString().toStdString(), "Tavro Device VPN connecting. gw3") << leaves;
        next.socket().disconnectFromServer();
        ASSERT_TRUE(waitFor([] { return UserSession::current() == nullptr; }));
    }
}

TEST_F(ServiceObject, TerminalModeStartsTheTerminalSessionAndNotTheDeviceVpn) {
    storeConfig(terminalConfig);
    // The capture driver's header is checked beside the program, which for this test is the test binary.
    const QString driver = QCoreApplication::applicationDirPath() + "/WinDivert64.sys";
    QFile file(driver);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("XYrest");
    file.close();
    LogCapture log("TavroService");
    startService();
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Service in terminal mode. Unable to start device session."));
    EXPECT_FALSE(Recorder::instance().has("startAuthorization true"));
    EXPECT_TRUE(Recorder::instance().has("startTerminalAuthorization"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "MZrest");
    file.close();
    QFile::remove(driver);
}

TEST_F(ServiceObject, OneClientAtATimeAndAFailedOneMakesRoom) {
    startService();
    auto first = std::make_unique<Client>();
    ASSERT_TRUE(first->waitForCount(5, 1));

    Client second;
    EXPECT_TRUE(waitFor([&] { return second.disconnected(); }));
    ASSERT_EQ(second.all().size(), 1u);
    EXPECT_EQ(
        second.all()[0],
        (QJsonObject{{"message_type", 30}, {"subject", "is_running"}, {"value", "Application is already running"}}));
    EXPECT_EQ(first->take(30), (QJsonObject{{"message_type", 30}, {"subject", "is_visible"}}));

    // A protocol error ends the user session but not the connection; the next client replaces it.
    first->sendRaw("[1]\n");
    EXPECT_TRUE(waitFor([] { return UserSession::current() == nullptr; }));
    EXPECT_FALSE(first->disconnected());
    Client third;
    ASSERT_TRUE(third.waitForCount(5, 1));
    EXPECT_TRUE(waitFor([&] { return first->disconnected(); })); // the old connection is closed
    EXPECT_NE(UserSession::current(), nullptr);

    // A client that leaves makes room too.
    Recorder::instance().clear();
    third.socket().disconnectFromServer();
    EXPECT_TRUE(waitFor([] { return Recorder::instance().has("~UserSession"); }));
    Client fourth;
    EXPECT_TRUE(fourth.waitForCount(5, 1));
}

TEST_F(ServiceObject, OneCollectionAtATimeRelayedFromThePool) {
    startService();
    Client client;
    ASSERT_TRUE(client.waitForCount(5, 1));
    const std::string folder = stateDir().string();

    DiagnosticsHandler::holdForTest(true);
    client.send({{"message_type", 31}, {"output_path", QString::fromStdString(folder)}});
    EXPECT_EQ(client.take(33), (QJsonObject{{"message_type", 33},
                                            {"step", 0},
                                            {"current_task", 0},
                                            {"total_tasks", 1},
                                            {"message", "Collecting system info"}}));
    client.send({{"message_type", 31}, {"output_path", "/tmp"}});
    EXPECT_EQ(client.take(32), (QJsonObject{{"message_type", 32},
                                            {"status", "Info"},
                                            {"code", 2},
                                            {"message", "Diagnostics collection failed: already running"},
                                            {"output_path", ""}}));
    EXPECT_TRUE(Recorder::instance().has("setRequester 0"));

    DiagnosticsHandler::releaseForTest();
    const QJsonObject result = client.take(32);
    EXPECT_EQ(result.value("status").toString(), "ok");
    EXPECT_EQ(result.value("code").toInt(), 0);
    EXPECT_EQ(result.value("output_path").toString().toStdString(), folder + "/archive.zip");

    // Once the result is out, the next request starts a new collection.
    DiagnosticsHandler::holdForTest(false);
    client.send({{"message_type", 31}, {"output_path", QString::fromStdString(folder)}});
    EXPECT_EQ(client.take(32).value("status").toString(), "ok");
    const auto calls = Recorder::instance().calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "collect " + folder), 2);

    // Whatever the folder, the request goes to the collection as it is: looking into the folder is the
    // collection's first step, on its own thread, never the event loop's.
    client.send({{"message_type", 31}, {"output_path", "/nonexistent/folder"}});
    EXPECT_EQ(client.take(32).value("output_path").toString(), "/nonexistent/folder/archive.zip");
    EXPECT_TRUE(Recorder::instance().has("collect /nonexistent/folder"));
}

// A collection reports to the connection that asked for it and to nobody once that one has gone: the client that
// takes the service's one slot meanwhile hears nothing of the other's folder or archive, and its own collection is
// reported to it as usual.
TEST_F(ServiceObject, ACollectionReportsOnlyToTheConnectionThatAskedForIt) {
    startService();
    const std::string folder = stateDir().string();
    auto asking = std::make_unique<Client>();
    ASSERT_TRUE(asking->waitForCount(5, 1));
    DiagnosticsHandler::holdForTest(true);
    asking->send({{"message_type", 31}, {"output_path", QString::fromStdString(folder)}});
    EXPECT_EQ(asking->take(33).value("message").toString().toStdString(), "Collecting system info");
    asking->socket().disconnectFromServer();
    ASSERT_TRUE(waitFor([] { return UserSession::current() == nullptr; }));

    Client next;
    ASSERT_TRUE(next.waitForCount(5, 1));
    Recorder::instance().clear();
    DiagnosticsHandler::holdForTest(false);
    DiagnosticsHandler::releaseForTest();
    ASSERT_TRUE(waitFor([] { return Recorder::instance().has("~DiagnosticsHandler"); }));
    // Anything sent to it would have been read by now.
    (void)waitFor([] { return false; }, 200);
    EXPECT_EQ(next.count(33), 0);
    EXPECT_EQ(next.count(32), 0);

    const std::string own = folder + "/own";
    next.send({{"message_type", 31}, {"output_path", QString::fromStdString(own)}});
    EXPECT_EQ(next.take(33).value("message").toString().toStdString(), "Collecting system info");
    EXPECT_EQ(next.take(32).value("output_path").toString().toStdString(), own + "/archive.zip");
}

// A collection that does not end when asked keeps the stop waiting only for a bound (two of the children's
// deadlines); it is left to run out alone, and reports to nobody.
TEST_F(ServiceObject, StoppingDoesNotWaitForACollectionPastItsBound) {
    startService();
    Client client;
    ASSERT_TRUE(client.waitForCount(5, 1));
    DiagnosticsHandler::holdForTest(true);
    client.send({{"message_type", 31}, {"output_path", QString::fromStdString(stateDir().string())}});
    ASSERT_FALSE(client.take(33).isEmpty());

    platform::PeerChild::setTimeout(std::chrono::milliseconds(100));
    // Let go late, so that a stop that waits for it all the same ends too.
    std::promise<void> stopped;
    std::thread releaser([until = stopped.get_future()] {
        until.wait_for(std::chrono::seconds(5));
        DiagnosticsHandler::releaseForTest();
    });
    const auto start = std::chrono::steady_clock::now();
    m_service.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    platform::PeerChild::setTimeout(platform::PeerChild::defaultTimeout);
    const auto callsAtStop = Recorder::instance().calls();
    stopped.set_value();
    releaser.join();
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_TRUE(Recorder::instance().has("requestStop"));
    EXPECT_EQ(indexOf(callsAtStop, "collection ended"), callsAtStop.size());
    EXPECT_EQ(indexOf(callsAtStop, "~DiagnosticsHandler"), callsAtStop.size());
    EXPECT_TRUE(waitFor([] { return Recorder::instance().has("collection ended"); }));
}

TEST_F(ServiceObject, StoppingWaitsForTheRunningCollection) {
    startService();
    Client client;
    ASSERT_TRUE(client.waitForCount(5, 1));
    DiagnosticsHandler::holdForTest(true);
    client.send({{"message_type", 31}, {"output_path", QString::fromStdString(stateDir().string())}});
    ASSERT_FALSE(client.take(33).isEmpty());

    // Released only once the service waits for it: the collection then reports into a service being destroyed.
    std::thread releaser([] {
        waitFor([] { return Recorder::instance().has("waitForFinished"); }, 30000);
        DiagnosticsHandler::releaseForTest();
    });
    m_service.reset();
    releaser.join();
    const auto calls = Recorder::instance().calls();
    EXPECT_LT(indexOf(calls, "collection ended"), indexOf(calls, "~DiagnosticsHandler"));
}

TEST_F(ServiceObject, ConfigurationThatSwitchesTerminalModeRestartsTheProcessAfterTheReply) {
    bool restarted = false;
    ProcessRestart::setHandlerForTests([&restarted] { restarted = true; });
    startService();
    Client client;
    ASSERT_TRUE(client.waitForCount(5, 1));

    // An ordinary configuration applies at once.
    client.send({{"message_type", 7}, {"message", QJsonDocument::fromJson(profileConfig).object()}});
    EXPECT_EQ(client.take(11).value("message").toString(), "ok");
    client.send({{"message_type", 10}});
    EXPECT_EQ(client.take(14).value("message").toObject().value("profiles").toArray().size(), 1);
    EXPECT_FALSE(restarted);

    client.send({{"message_type", 7}, {"message", QJsonDocument::fromJson(terminalConfig).object()}});
    EXPECT_EQ(client.take(11).value("message").toString(), "ok");
    EXPECT_TRUE(waitFor([&] { return restarted; }));
    EXPECT_TRUE(m_service->isTerminalMode());
    ProcessRestart::setHandlerForTests({});
}

TEST_F(ServiceObject, UpdateRelaunchRequestIsClearedEvenWhenTheLaunchFails) {
    setMachineValue("needClientRestart", true);
    LogCapture log("TService");
    QObject context;
    ClientRelaunch::run(&context, std::chrono::milliseconds(50));
    EXPECT_TRUE(log.mentions("Unable to start client after update at path: "));
    auto settings = platform::openSettings(QSettings::SystemScope, QStringLiteral("Tavro"), QStringLiteral("Agent"));
    EXPECT_TRUE(waitFor([&] {
        settings->sync();
        return !settings->value("needClientRestart").toBool();
    }));
}
