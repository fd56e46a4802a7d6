#pragma once

#include "GatewayTransportDouble.h"
#include "LogCapture.h"
#include "NGFWAuthorization.h"

#include <QJsonObject>
#include <QStringList>
#include <gtest/gtest.h>
#include <memory>

namespace offline {

// One engine on transport doubles, its signals recorded as lines of text ("failed|<message>|<delay>|<permanent>",
// "redirect|same", ...), and its log.
class OfflineEngine : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts a password attempt and leads it to an open WebSocket on the first transport: probe answered,
    // socket open, "version" sent.
    tavro::test::GatewayTransportDouble& openConversation();
    // The same, and the version accepted: the authorization request went out.
    tavro::test::GatewayTransportDouble& untilAuthorizeSent();

    static QJsonObject lastSent(const tavro::test::GatewayTransportDouble& transport);
    int count(const QString& prefix) const;
    QString first(const QString& prefix) const;
    std::string dump() const;

    tavro::test::GatewayTransportDoubles transports;
    std::unique_ptr<tavro::test::LogCapture> log;
    std::unique_ptr<NGFWAuthorization> engine;
    QStringList events;
};

} // namespace offline
