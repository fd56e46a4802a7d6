/*
 * Tests of the handlers' field selection. Stub collectors feed one fixed antivirus product and one
 * firewall into real handlers, and partOf drives a handler through updateFlags and collect and
 * takes the first part it emits. The checks cover which JSON fields are filled for the asked
 * flags, the firewall handler's debug log lines, and that each listed handler class casts to the
 * shared interface with no flags set at first.
 */
#include "LogCapture.h"
#include "Ztna/AntivirusHandler.h"
#include "Ztna/FirewallHandler.h"
#include "Ztna/ZtnaHandler.h"
#include "ZtnaFixture.h"

#include <gtest/gtest.h>

namespace {

using ztnatest::ZtnaFixture;

class OneProduct : public Ztna::AntivirusInfoCollectorBase {
public:
    void collectAvInfo(QList<QSharedPointer<Ztna::AVInfo>>& list) override {
        // The scan count of -1 is expected as JSON null when asked, while the update count 4
        // appears as a number.
        list.append(QSharedPointer<Ztna::AVInfo>::create(Ztna::AVInfo{true, "Product", "1.2", 4, -1}));
    }
};

class OneFirewall : public Ztna::FirewallInfoCollectorBase {
public:
    void collectFWInfo(QList<QSharedPointer<Ztna::FWInfo>>& list) override {
        list.append(QSharedPointer<Ztna::FWInfo>::create(Ztna::FWInfo{true, "Firewall", "10.0.0.1"}));
    }
};

// Runs one handler's collection and returns its part.
template <typename Handler> QJsonValue partOf(Handler& handler, const QJsonObject& request) {
    // The spy is attached before collect, so a signal emitted during that call is caught too.
    QSignalSpy parts(&handler, &Handler::collected);
    handler.updateFlags(request);
    handler.collect(QUuid::createUuid());
    QDeadlineTimer deadline(10000);
    // Waits up to ten seconds in steps of 100 ms; with no signal the result is an undefined-free
    // null QJsonValue.
    while (parts.isEmpty() && !deadline.hasExpired()) {
        parts.wait(100);
    }
    // The second argument of the first signal is the part.
    return parts.isEmpty() ? QJsonValue() : parts.at(0).at(1).value<QJsonValue>();
}

class HandlerFieldsTest : public ZtnaFixture {};

TEST_F(HandlerFieldsTest, OnlyTheAskedFieldsAreFilled) {
    Ztna::AntivirusHandler antivirus(new OneProduct);
    // Fields that were not asked for keep defaults: false, an empty string, or null.
    const QJsonObject product{{"active", false},
                              {"name", "Product"},
                              {"version", ""},
                              {"last_update", QJsonValue()},
                              {"last_scan", QJsonValue()}};
    EXPECT_EQ(partOf(antivirus, request({"av_name"})), QJsonArray{product});
    const QJsonObject full{
        {"active", true}, {"name", "Product"}, {"version", "1.2"}, {"last_update", 4}, {"last_scan", QJsonValue()}};
    EXPECT_EQ(partOf(antivirus, request({"av_active", "av_name", "av_version", "av_update", "av_scan"})),
              QJsonArray{full});

    tavro::test::LogCapture log("FirewallHandler");
    Ztna::FirewallHandler firewall(new OneFirewall);
    EXPECT_EQ(partOf(firewall, request({"fw_version", "fw_active"})),
              (QJsonArray{QJsonObject{{"active", true}, {"name", ""}, {"version", "10.0.0.1"}}}));
    // The requested flags are logged as fw_active, fw_version, not in the order they were asked.
    EXPECT_TRUE(log.contains(spdlog::level::debug, "Requested ZTNA firewall info: [fw_active, fw_version]"));
    EXPECT_TRUE(log.contains(spdlog::level::debug,
                             "Collected ZTNA firewall info: {\"active\":true,\"name\":\"\",\"version\":\"10.0.0.1\"}"));
    // An empty request clears every flag, leaving flagsValue 0.
    firewall.updateFlags(request({}));
    EXPECT_TRUE(log.contains(spdlog::level::debug, "Requested ZTNA firewall info: []"));
    EXPECT_EQ(firewall.flagsValue(), 0);
}

TEST_F(HandlerFieldsTest, EveryHandlerAnswersToTheSharedInterfaceByName) {
    Ztna::ZtnaHandler coordinator;
    Ztna::OsHandler os;
    Ztna::ProcessHandler processes;
    Ztna::KbHandler updates;
    Ztna::ServicesHandler services;
    Ztna::AntivirusHandler antivirus;
    Ztna::FirewallHandler firewall;
    Ztna::RegistryHandler registry;
    for (QObject* object : std::initializer_list<QObject*>{&coordinator, &os, &processes, &updates, &services,
                                                           &antivirus, &firewall, &registry}) {
        // Both the lookup by the interface's name and qobject_cast must find the interface for
        // each handler.
        EXPECT_NE(object->qt_metacast("ZtnaHandlerInterface"), nullptr) << object->metaObject()->className();
        auto* handler = qobject_cast<Ztna::ZtnaHandlerInterface*>(object);
        ASSERT_NE(handler, nullptr);
        EXPECT_EQ(handler->flagsValue(), 0);
    }
}

} // namespace
