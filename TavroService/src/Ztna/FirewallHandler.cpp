/*
 * Answers the "firewall" part of a posture request. updateFlags turns the request's test list into
 * a bit mask. collect hands a copy of that mask and the shared collector to the worker, whose
 * thread builds one JSON object per firewall, masked field by field. Results reach collected on
 * the owner's thread; when a collection throws, its reason is logged through collectFailed and the
 * empty array is delivered.
 */
#include "Ztna/FirewallHandler.h"

#include "Logger.h"
#include "Ztna/FirewallInfoCollector.h"
#include "Ztna/PostureItems.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace Ztna {

namespace {
const auto logger = tavro_logger::createLogger(__FILE__);
// Each test owns one bit, so the mask is the OR of the tests found; for example "fw_active" with
// "fw_version" gives 1 | 4 = 5.
constexpr int activeBit = 1;
constexpr int nameBit = 2;
constexpr int versionBit = 4;
const std::vector<std::pair<int, QString>> tests = {{activeBit, QStringLiteral("fw_active")},
                                                    {nameBit, QStringLiteral("fw_name")},
                                                    {versionBit, QStringLiteral("fw_version")}};
} // namespace

// A null collector means the system's own, created here and owned by the shared pointer from then
// on.
FirewallHandler::FirewallHandler(FirewallInfoCollectorBase* collector, QObject* parent)
    : QObject(parent), m_collector(collector != nullptr ? collector : new FirewallInfoCollector),
      m_worker([this](const QUuid& uuid, const QJsonValue& value) { Q_EMIT collected(uuid, value); },
               [this](const std::string& reason) {
                   // The reason is stored before the signal, because onCollectFailed, connected
                   // below, reads it from this member.
                   m_lastFailure = reason;
                   Q_EMIT collectFailed();
               }) {
    connect(this, &FirewallHandler::collectFailed, this, &FirewallHandler::onCollectFailed);
}

FirewallHandler::~FirewallHandler() = default;

void FirewallHandler::updateFlags(const QJsonObject& request) {
    // Cleared first, so a request with no test list, or naming none of the tests, leaves the mask
    // at 0.
    m_requestFlags = 0;
    if (!request.contains(QStringLiteral("test_list"))) {
        return;
    }
    for (const auto& [bit, name] : tests) {
        if (hasTest(request, name)) {
            m_requestFlags |= bit;
        }
    }
    logger->debug("Requested ZTNA firewall info: {}", presentTests(request, tests).toStdString());
}

int FirewallHandler::flagsValue() const {
    return m_requestFlags;
}

void FirewallHandler::collect(const QUuid& id) {
    // Copied before capture, so a later updateFlags or resetFlags on the owner's thread cannot
    // change the running collection's mask.
    const int flags = m_requestFlags;
    // The shared pointer is captured so the collector outlives the handler if the handler goes
    // while the thread still reads; the empty array is delivered when the body throws.
    m_worker.start(id, QJsonArray(), [collector = m_collector, flags] { return collectFirewall(*collector, flags); });
}

void FirewallHandler::resetFlags() {
    m_requestFlags = 0;
}

void FirewallHandler::stop() {
    m_worker.cancel();
}

void FirewallHandler::onCollectFailed() {
    logger->warn("ZTNA collect failed: {}", m_lastFailure);
}

// Runs on the worker thread. Fields not asked for stay in each object as false or an empty string,
// so every object carries all three keys.
QJsonValue FirewallHandler::collectFirewall(FirewallInfoCollectorBase& collector, int flags) {
    QList<QSharedPointer<FWInfo>> firewalls;
    collector.collectFWInfo(firewalls);
    QJsonArray list;
    for (const auto& firewall : firewalls) {
        // For example, mask 2 on an active firewall gives active false, its name, and an empty
        // version.
        const QJsonObject object{
            {"active", (flags & activeBit) != 0 && firewall->active},
            {"name", (flags & nameBit) != 0 ? firewall->name : QString()},
            {"version", (flags & versionBit) != 0 ? firewall->version : QString()},
        };
        logger->debug("Collected ZTNA firewall info: {}",
                      QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString());
        list.append(object);
    }
    return list;
}

} // namespace Ztna
