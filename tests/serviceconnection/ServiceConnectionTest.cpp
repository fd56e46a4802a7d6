/*
 * Drives the client's ServiceConnection against a ScriptedService that plays the service, and
 * records every signal of the connection in a Seen. Each test begins once the connection has sent
 * its whole greeting. It then feeds messages through deliver, which sends a marker behind each one
 * and waits for it, and checks what the connection emitted, sent back or asked of the exit
 * handler. The tests cover how incoming message types are dispatched, the first-connect rule, a
 * terminal configuration that ends the program, an SSO token request without context, and
 * reconnecting after the service goes away.
 */
#include "domain/ServiceConnection.h"
#include "Cli/ClientExit.h"
#include "ProgramSide.h"
#include "ScriptedService.h"
#include "StateDirFixture.h"
#include "WaitFor.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

// The test program takes the client's side of the protocol.
const ProgramSide thisProgramSide = ProgramSide::Client;

namespace {

using tavro::test::ScriptedService;
using tavro::test::waitFor;

// The limit of a wait for what surely comes (a reply, a timer of the connection): far above what a slow, loaded
// machine takes, so that only a fault reaches it.
constexpr int eventLimitMs = 60000;

// Signals in arrival order; tests take entries off the end, so an empty list afterwards shows that
// nothing else arrived.
struct Seen {
    QList<QPair<int, QString>> authStates;
    QList<QJsonObject> forUi;
    QList<QPair<int, QString>> tray;
    // Each entry is the subject, the value and the payload's key count as text.
    QList<QStringList> control;
    int firstConnects = 0;
    // Set only by the exit handler installed in SetUp; stays empty while nothing ends the program.
    std::optional<int> exitCode;
};

class ServiceConnectionTest : public tavro::test::StateDirFixture {
protected:
    void SetUp() override {
        StateDirFixture::SetUp();
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the client accepts only a service running as root";
        }
        ASSERT_TRUE(m_runtime.isValid());
        // The runtime directory is made owner-only before XDG_RUNTIME_DIR points at it, and both
        // happen before the service and the connection start.
        QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
        ClientExit::setHandler([this](int code) { m_seen.exitCode = code; });
        ASSERT_TRUE(m_service.start());
        // The connection is built and its signals connected before start() below, so no signal of
        // the greeting is missed.
        m_connection = std::make_unique<ServiceConnection>(nullptr, ServiceConnectionTimings{200, 2000, 20});
        QObject::connect(m_connection.get(), &ServiceConnection::updateAuthorizationState,
                         [this](eState::Auth s, const QString& m) {
                             m_seen.authStates.append({int(s), m});
                         });
        QObject::connect(m_connection.get(), &ServiceConnection::messageForUi,
                         [this](const QJsonObject& m) { m_seen.forUi << m; });
        QObject::connect(m_connection.get(), &ServiceConnection::showTrayUI,
                         [this](QSystemTrayIcon::MessageIcon i, const QString& m) {
                             m_seen.tray.append({int(i), m});
                         });
        QObject::connect(m_connection.get(), &ServiceConnection::newControlMsg,
                         [this](const QString& s, const QString& v, const QJsonObject& p) {
                             m_seen.control << QStringList{s, v, QString::number(p.size())};
                         });
        QObject::connect(m_connection.get(), &ServiceConnection::firstConnect,
                         [this](const CustomConfig::Config&) { ++m_seen.firstConnects; });
        m_connection->start();
        // Type 9 is the last of the greeting (20, 25, 22, 9), so every test starts after the whole
        // greeting has arrived.
        ASSERT_TRUE(waitFor([&] { return m_service.receivedTypes().contains(9); }, eventLimitMs));
    }

    void TearDown() override {
        // The connection goes first, while the exit handler that writes into m_seen is still
        // installed.
        m_connection.reset();
        ClientExit::setHandler({});
        StateDirFixture::TearDown();
    }

    // Sends the message and lets the client read it (and one marker after it).
    void deliver(const QJsonObject& message) {
        // Messages are read in order, and the type 6 marker comes back unchanged through
        // messageForUi. So once the marker is the last UI message, the one before it has been
        // handled. The marker is then removed, leaving only what the tested message caused.
        m_service.sendToLast(message);
        const QJsonObject marker{{"message_type", 6}, {"message", "marker"}};
        const int before = m_seen.forUi.size();
        m_service.sendToLast(marker);
        ASSERT_TRUE(
            waitFor([&] { return m_seen.forUi.size() > before && m_seen.forUi.last() == marker; }, eventLimitMs));
        m_seen.forUi.removeLast();
    }

    QTemporaryDir m_runtime;
    ScriptedService m_service;
    std::unique_ptr<ServiceConnection> m_connection;
    Seen m_seen;
};

TEST_F(ServiceConnectionTest, GreetingOrderAndPeerAccepted) {
    EXPECT_EQ(m_service.receivedTypes(), (QList<int>{20, 25, 22, 9}));
    // The first greeting message, type 20, carries the user's SID.
    EXPECT_TRUE(m_service.received().first().contains("user_sid"));
}

TEST_F(ServiceConnectionTest, ReaderTable) {
    // Type 5 reaches the UI with only message_type, state and message; the extra key is dropped.
    deliver({{"message_type", 5}, {"state", 2}, {"message", "up"}, {"extra", 1}});
    EXPECT_EQ(m_seen.forUi.takeLast(), QJsonObject({{"message_type", 5}, {"state", 2}, {"message", "up"}}));

    // A fractional type such as 26.9 is handled as 26. A type given as a string emits nothing.
    deliver({{"message_type", 26.9}, {"state", 2}, {"message", "Connecting"}});
    EXPECT_EQ(m_seen.authStates.takeLast(), qMakePair(2, QString("Connecting")));
    deliver({{"message_type", "26"}, {"state", 5}});
    EXPECT_TRUE(m_seen.authStates.isEmpty());

    // Type 27 emits a state only for state 2 and passes its text unchanged, Cyrillic included.
    deliver({{"message_type", 27}, {"state", 3}, {"message", "other state"}});
    EXPECT_TRUE(m_seen.authStates.isEmpty());
    deliver({{"message_type", 27}, {"state", 2}, {"message", "Подключение"}});
    EXPECT_EQ(m_seen.authStates.takeLast(), qMakePair(2, QString("Подключение")));

    // Level 1 gives a warning, 2 a critical message and another number such as 7 an information
    // message. A level given as a string is dropped, and the text is wrapped as "Message from the
    // Service: '...'".
    deliver({{"message_type", 28}, {"level", 1}, {"message", "w"}});
    deliver({{"message_type", 28}, {"level", 2}, {"message", "c"}});
    deliver({{"message_type", 28}, {"level", 7}, {"message", "i"}});
    deliver({{"message_type", 28}, {"level", "2"}, {"message", "dropped"}});
    ASSERT_EQ(m_seen.tray.size(), 3);
    EXPECT_EQ(m_seen.tray[0], qMakePair(int(QSystemTrayIcon::Warning), QString("Message from the Service: 'w'")));
    EXPECT_EQ(m_seen.tray[1].first, int(QSystemTrayIcon::Critical));
    EXPECT_EQ(m_seen.tray[2].first, int(QSystemTrayIcon::Information));

    // Type 30 needs a string subject, and a value that is a string when present. A missing value
    // becomes empty, and a missing payload counts as 0 keys.
    deliver({{"message_type", 30}, {"subject", "is_visible"}});
    EXPECT_EQ(m_seen.control.takeLast(), (QStringList{"is_visible", "", "0"}));
    deliver({{"message_type", 30}, {"subject", 5}});
    deliver({{"message_type", 30}, {"subject", "x"}, {"value", 5}});
    EXPECT_TRUE(m_seen.control.isEmpty());
    // 2fa_required also sets authorization state 7 with the text "2FA checking".
    deliver({{"message_type", 30},
             {"subject", "2fa_required"},
             {"value", "initial"},
             {"payload", QJsonObject{{"message", "code?"}}}});
    EXPECT_EQ(m_seen.authStates.takeLast(), qMakePair(7, QString("2FA checking")));
    EXPECT_EQ(m_seen.control.takeLast(), (QStringList{"2fa_required", "initial", "1"}));

    // Type 38 is forwarded whole to the UI, and a message without a command leaves the exit
    // handler uncalled.
    const QJsonObject other{{"message_type", 38}, {"status", true}, {"message", "x"}};
    deliver(other);
    EXPECT_EQ(m_seen.forUi.takeLast(), other);
    EXPECT_FALSE(m_seen.exitCode.has_value()) << "no command: nothing ends the run";
}

TEST_F(ServiceConnectionTest, FirstConnectOnceAfterStateAndConfiguration) {
    // A configuration (type 13) alone is not enough: firstConnect fires once a state (type 26)
    // follows, and only once even when the pair comes again.
    deliver({{"message_type", 13}, {"message", "{\"default_config\": true}"}});
    EXPECT_EQ(m_seen.firstConnects, 0);
    deliver({{"message_type", 26}, {"state", 0}, {"message", "Disconnected"}});
    EXPECT_EQ(m_seen.firstConnects, 1);
    deliver({{"message_type", 13}, {"message", "{\"default_config\": true}"}});
    deliver({{"message_type", 26}, {"state", 0}, {"message", "Disconnected"}});
    EXPECT_EQ(m_seen.firstConnects, 1);
}

TEST_F(ServiceConnectionTest, TerminalConfigurationEndsTheTrayProgram) {
    // A terminal configuration gives no firstConnect; the program is ended with code 0 instead.
    const QJsonObject terminal =
        QJsonDocument::fromJson(R"({"terminal_data": {"server": "ts.corp.example", "type": "terminal"}})").object();
    deliver({{"message_type", 13}, {"message", terminal}});
    deliver({{"message_type", 26}, {"state", 0}, {"message", "Disconnected"}});
    EXPECT_EQ(m_seen.firstConnects, 0);
    ASSERT_TRUE(waitFor([&] { return m_seen.exitCode.has_value(); }, eventLimitMs));
    EXPECT_EQ(*m_seen.exitCode, 0);
}

TEST_F(ServiceConnectionTest, TokenRequestWithoutContextUnauthorizes) {
    // With no SSO context, the connection sends type 18 to the service and shows one critical tray
    // message.
    deliver({{"message_type", 29}, {"ngfw_domain", "d"}, {"access_token", "t"}});
    ASSERT_TRUE(waitFor([&] { return m_service.receivedTypes().contains(18); }, eventLimitMs));
    ASSERT_EQ(m_seen.tray.size(), 1);
    EXPECT_EQ(m_seen.tray[0],
              qMakePair(int(QSystemTrayIcon::Critical), QString("SSO authorization context is not allocated")));
}

TEST_F(ServiceConnectionTest, LossReconnectsAndGreetsAgain) {
    // When the service goes, the UI is told that the device VPN is off; after a restart the
    // connection greets again, so type 20 arrives a second time.
    m_service.stop();
    ASSERT_TRUE(waitFor(
        [&] {
            return !m_seen.forUi.isEmpty() &&
                   m_seen.forUi.last() == QJsonObject({{"message_type", 4}, {"device_vpn_enabled", false}});
        },
        eventLimitMs));
    ASSERT_TRUE(m_service.start());
    ASSERT_TRUE(waitFor([&] { return m_service.receivedTypes().count(20) == 2; }, eventLimitMs));
}

} // namespace
