/*
 * Turns the tests a request lists into a bit mask and, on collect, runs the antivirus collector
 * through the worker to build one JSON object per product, filling only the fields whose bits are
 * set. The result goes out through collected; a failure's reason is stored, collectFailed is
 * emitted and its slot logs that reason.
 */
#include "Ztna/AntivirusHandler.h"

#include "Logger.h"
#include "Ztna/AntivirusInfoCollector.h"
#include "Ztna/PostureItems.h"

#include <QJsonArray>

namespace Ztna {

namespace {
const auto logger = tavro_logger::createLogger(__FILE__);
// Each test owns one bit, so a mask can hold any mix of the five, and tests pairs each bit with
// the name hasTest is asked about.
constexpr int activeBit = 1;
constexpr int nameBit = 2;
constexpr int versionBit = 4;
constexpr int updateBit = 8;
constexpr int scanBit = 16;
const std::vector<std::pair<int, QString>> tests = {{activeBit, QStringLiteral("av_active")},
                                                    {nameBit, QStringLiteral("av_name")},
                                                    {versionBit, QStringLiteral("av_version")},
                                                    {updateBit, QStringLiteral("av_update")},
                                                    {scanBit, QStringLiteral("av_scan")}};

// A day count goes out only when its test was asked and the collector had a value: asked with 3
// gives 3, while asked with -1, or not asked, gives null.
QJsonValue days(bool asked, int32_t value) {
    return asked && value != -1 ? QJsonValue(value) : QJsonValue(QJsonValue::Null);
}
} // namespace

AntivirusHandler::AntivirusHandler(AntivirusInfoCollectorBase* collector, QObject* parent)
    : QObject(parent), m_collector(collector != nullptr ? collector : new AntivirusInfoCollector),
      m_worker([this](const QUuid& uuid, const QJsonValue& value) { Q_EMIT collected(uuid, value); },
               [this](const std::string& reason) {
                   // The reason is stored before the signal because onCollectFailed reads it from
                   // m_lastFailure.
                   m_lastFailure = reason;
                   Q_EMIT collectFailed();
               }) {
    connect(this, &AntivirusHandler::collectFailed, this, &AntivirusHandler::onCollectFailed);
}

AntivirusHandler::~AntivirusHandler() = default;

void AntivirusHandler::updateFlags(const QJsonObject& request) {
    // The mask is cleared first, so a request without test_list turns every field off rather than
    // keeping the previous request's tests.
    m_requestFlags = 0;
    if (!request.contains(QStringLiteral("test_list"))) {
        return;
    }
    for (const auto& [bit, name] : tests) {
        if (hasTest(request, name)) {
            m_requestFlags |= bit;
        }
    }
}

int AntivirusHandler::flagsValue() const {
    return m_requestFlags;
}

void AntivirusHandler::collect(const QUuid& id) {
    // The mask is copied and the collector shared into the job, so a later updateFlags or
    // resetFlags cannot change a collection already started.
    const int flags = m_requestFlags;
    m_worker.start(id, QJsonArray(), [collector = m_collector, flags] { return collectAntivirus(*collector, flags); });
}

void AntivirusHandler::resetFlags() {
    m_requestFlags = 0;
}

void AntivirusHandler::stop() {
    m_worker.cancel();
}

void AntivirusHandler::onCollectFailed() {
    logger->warn("ZTNA collect failed: {}", m_lastFailure);
}

QJsonValue AntivirusHandler::collectAntivirus(AntivirusInfoCollectorBase& collector, int flags) {
    QList<QSharedPointer<AVInfo>> products;
    collector.collectAvInfo(products);
    QJsonArray list;
    for (const auto& product : products) {
        // Every product gets all five keys, and an unasked one is false, empty or null: with flags
        // 10 (name and update) only name and last_update carry readings.
        list.append(QJsonObject{
            {"active", (flags & activeBit) != 0 && product->active},
            {"name", (flags & nameBit) != 0 ? QString::fromLocal8Bit(product->name) : QString()},
            {"version", (flags & versionBit) != 0 ? QString::fromLocal8Bit(product->version) : QString()},
            {"last_update", days((flags & updateBit) != 0, product->lastUpdateDays)},
            {"last_scan", days((flags & scanBit) != 0, product->lastScanDays)},
        });
    }
    return list;
}

} // namespace Ztna
