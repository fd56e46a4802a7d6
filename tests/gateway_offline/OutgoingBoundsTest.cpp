#include "OfflineEngine.h"
#include "platform/Registry.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTest>
#include <QTimer>

namespace offline {
namespace {

// What waits for a gateway that does not read is bounded: a message that still fits goes out; one that would pass
// the bound ends the connection as a lost one, with one warn line, and nothing more is sent.
TEST_F(OfflineEngine, WhatWaitsForAGatewayThatDoesNotReadIsBounded) {
    struct Case {
        const char* name;
        qint64 room; // bytes left below the bound when the authorization request is sent
        bool sent;
    };
    const Case cases[] = {
        {"room for the request", 1000, true},
        {"no room for it", 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        events.clear();
        SetUp();
        auto& transport = openConversation();
        transport.peerReads = false;
        transport.unread = GatewayTransport::maxQueuedOutgoingBytes - c.room;
        transport.receive(R"({"type": "update", "need_update": false})");
        QCoreApplication::processEvents();
        EXPECT_EQ(lastSent(transport).value("type").toString() == "authorize", c.sent) << dump();
        EXPECT_EQ(transport.aborted(), !c.sent);
        EXPECT_EQ(events.filter("failed|"),
                  c.sent ? QStringList() : QStringList{"failed|Unsanctioned disconnect|1000|false"})
            << dump();
        int warnings = 0;
        for (const auto& line : log->lines()) {
            warnings +=
                line.level == spdlog::level::warn && line.text.starts_with("NGFW does not read what is sent to it: ");
        }
        EXPECT_EQ(warnings, c.sent ? 0 : 1) << dump();
    }
}

// A posture report is as long as its request's lists; one past the bound of a message is not sent, one line says
// so, and the attempt goes on.
TEST_F(OfflineEngine, APostureReportPastTheMessageBoundIsNotSent) {
    const QString key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\OutgoingBound";
    platform::openRegistryPath(key)->setValue("Setting", QString(8192, 'v'));
    // Each item of the report carries the 8 KiB value: about 18 MB from a request of about 100 KB.
    QJsonArray paths;
    for (int i = 0; i < 2200; ++i) {
        paths.append(key + "\\Setting");
    }
    auto& transport = untilAuthorizeSent();
    transport.receive(R"({"type": "auth_state", "authorized": true, "hip_required": false, "session_id": "s",
                          "auth_token": "t", "connection_type": "agent_eth"})");
    ASSERT_EQ(events.filter("dataPlaneCompleted").size(), 1) << dump();
    const qsizetype sentBefore = transport.sent().size();
    // The collection may outlast the ping interval on a loaded machine: the gateway answers its pings.
    const QPointer<tavro::test::GatewayTransportDouble> alive(&transport);
    QTimer pongs;
    QObject::connect(&pongs, &QTimer::timeout, [&] {
        if (alive) {
            alive->answerPing();
        }
    });
    pongs.start(1000);
    transport.receive(QString::fromUtf8(
        QJsonDocument(QJsonObject{{"type", "ztna"}, {"test_list", QJsonArray{"registry"}}, {"reg_key_list", paths}})
            .toJson(QJsonDocument::Compact)));
    const std::string line = "A \"ztna\" message of ";
    ASSERT_TRUE(QTest::qWaitFor([&] { return log->mentions(line); }, 60000)) << dump();
    QTest::qWait(100);
    ASSERT_TRUE(alive) << dump();
    EXPECT_EQ(transport.sent().size(), sentBefore) << dump();
    int lines = 0;
    for (const auto& logged : log->lines()) {
        if (logged.text.starts_with(line)) {
            ++lines;
            EXPECT_EQ(logged.level, spdlog::level::warn);
            EXPECT_NE(logged.text.find(" bytes exceeds the 16777216 bytes a message to NGFW may have: it is not sent"),
                      std::string::npos)
                << logged.text;
        }
    }
    EXPECT_EQ(lines, 1);
    EXPECT_TRUE(events.filter("failed|").isEmpty()) << dump();
    EXPECT_FALSE(transport.aborted());
    EXPECT_EQ(engine->getState(), eState::Server::Authorized);
}

} // namespace
} // namespace offline
