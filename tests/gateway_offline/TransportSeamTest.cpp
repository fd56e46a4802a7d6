/*
 * Runs the engine against transport doubles to check how it uses a transport. The probe's
 * transport is the one that opens the WebSocket and carries the messages. Each way a transport can
 * end (close, refused send, error) ends the attempt with exactly one `failed` event. A redirect
 * answer opens nothing. A failed open asks to retry the same URL, and the retry uses another port
 * and offers no MQTT.
 */
#include "OfflineEngine.h"

#include <QCoreApplication>
#include <QJsonDocument>

namespace offline {
namespace {

using tavro::test::GatewayTransportDouble;

TEST_F(OfflineEngine, TheProbesTransportCarriesTheConversation) {
    auto& transport = openConversation();
    EXPECT_EQ(transports.count(), 1);
    // The bare host "gateway.test" gains a scheme, port 443 and "/connect". The socket uses the
    // same host and path under wss.
    EXPECT_EQ(transport.probeRequest().url().toString(), "https://gateway.test:443/connect");
    EXPECT_EQ(transport.requestUrl().toString(), "wss://gateway.test:443/connect");
    EXPECT_TRUE(transport.offeredMqtt());
    EXPECT_EQ(transport.pings(), 1);
    ASSERT_EQ(transport.sent().size(), 1);
    // Messages go out as compact JSON, each ended by a line feed.
    EXPECT_EQ(transport.sent().first(), R"({"build":1327,"major":22,"minor":0,"os":"windows","type":"version"})"
                                        "\n");

    transport.receive(R"({"type": "update", "need_update": false})");
    const QJsonObject authorize = lastSent(transport);
    EXPECT_EQ(authorize.value("login").toString(), "alice");
    EXPECT_EQ(authorize.value("server_address").toString(), "127.0.0.1");

    // The gateway's `timeout` of 30 is reported as a delay of 30000.
    transport.receive(R"({"type": "auth_state", "authorized": false, "timeout": 30, "message": "Locked"})");
    EXPECT_EQ(events.filter("failed|"), QStringList{"failed|Locked|30000|false"}) << dump();
    // The attempt is over: the engine let the transport go, and what it still says reaches nobody.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(transports.last(), nullptr);
}

TEST_F(OfflineEngine, TransportOutcomesEndTheAttemptOnce) {
    struct Case {
        const char* name;
        std::function<void(GatewayTransportDouble&)> act;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"normal close", [](GatewayTransportDouble& t) { t.peerCloses(QWebSocketProtocol::CloseCodeNormal, "bye"); },
         "failed|Unauthorized successfully: bye|2000|false"},
        {"going away", [](GatewayTransportDouble& t) { t.peerCloses(QWebSocketProtocol::CloseCodeGoingAway); },
         "failed|Unsanctioned disconnect|1000|false"},
        {"send refused",
         [](GatewayTransportDouble& t) {
             t.refuseSends = true;
             t.receive(R"({"type": "update", "need_update": false})");
         },
         "failed|Error sending to the socket|1000|false"},
        {"error after the open",
         [](GatewayTransportDouble& t) { t.fail(QAbstractSocket::RemoteHostClosedError, "closed"); },
         "failed|Unsanctioned disconnect|1000|false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh engine; `events` is cleared here because `SetUp` never clears
        // it.
        TearDown();
        events.clear();
        SetUp();
        auto& transport = openConversation();
        c.act(transport);
        // Lets queued signals and deferred work arrive before `events` is checked.
        QCoreApplication::processEvents();
        EXPECT_EQ(events.filter("failed|"), QStringList{c.expected}) << dump();
    }
}

TEST_F(OfflineEngine, ARedirectOpensNothingAndAFailedOpenRetriesWithoutAlpn) {
    engine->initPasswordAuthorization("alice", "pa55-secret");
    engine->sendHttpsRequest(QUrl("gateway.test"), false);
    // A 302 is reported with its Location and no socket is opened; the caller must call
    // `sendHttpsRequest` again.
    transports.last()->answerProbe(302, QByteArray("https://other.test/connect"));
    EXPECT_EQ(events, QStringList{"redirect|https://other.test/connect"});
    EXPECT_FALSE(transports.last()->opened());

    engine->sendHttpsRequest(QUrl("https://other.test/connect"), false);
    // A probe answered with status 0 still leads to an open on the same transport.
    transports.last()->answerProbe(0);
    ASSERT_TRUE(transports.last()->opened());
    transports.last()->fail(QAbstractSocket::ConnectionRefusedError, "Connection refused");
    // A refused open asks for another try on the same URL rather than the next one.
    EXPECT_EQ(events.last(), "redirect|same");
    engine->sendHttpsRequest(QUrl("https://other.test/connect"), false);
    transports.last()->answerProbe(0);
    EXPECT_EQ(transports.last()->requestUrl().port(), 14765);
    EXPECT_FALSE(transports.last()->offeredMqtt());
}

} // namespace
} // namespace offline
