/*
 * Answers the "kb_list" part. updateFlags keeps the update ids the request lists, and collect
 * hands copies of them and the shared collector to the worker. The worker thread returns the
 * listed ids found among the installed ones. The result reaches collected on the owner's thread; a
 * failure is logged through collectFailed and the empty array is delivered.
 */
#include "Ztna/KbHandler.h"

#include "Logger.h"
#include "Ztna/PostureItems.h"

#include <QJsonArray>

namespace Ztna {

namespace {
const auto logger = tavro_logger::createLogger(__FILE__);
const QString test = QStringLiteral("kb_list");
const QString listKey = QStringLiteral("kb_list");
} // namespace

KbHandler::KbHandler(KbInfoCollector* collector, QObject* parent)
    : QObject(parent), m_collector(collector != nullptr ? collector : new KbInfoCollector),
      m_worker([this](const QUuid& uuid, const QJsonValue& value) { Q_EMIT collected(uuid, value); },
               [this](const std::string& reason) {
                   m_lastFailure = reason;
                   Q_EMIT collectFailed();
               }) {
    connect(this, &KbHandler::collectFailed, this, &KbHandler::onCollectFailed);
}

KbHandler::~KbHandler() = default;

void KbHandler::updateFlags(const QJsonObject& request) {
    m_requestFlags = 0;
    m_ids.clear();
    // All three must hold: a test list, an id list, and the "kb_list" test in the test list;
    // otherwise the mask stays 0 with no ids.
    if (request.contains(QStringLiteral("test_list")) && request.contains(listKey) && hasTest(request, test)) {
        m_ids = readItemList(request, listKey);
        // An empty or non-array id list, or one whose entries are all empty, still counts as
        // nothing requested.
        m_requestFlags = m_ids.empty() ? 0 : 1;
    }
}

int KbHandler::flagsValue() const {
    return m_requestFlags;
}

void KbHandler::collect(const QUuid& id) {
    const int flags = m_requestFlags;
    // The ids and the mask are captured by value, so a later updateFlags or resetFlags cannot
    // touch the running collection.
    m_worker.start(id, QJsonArray(),
                   [collector = m_collector, ids = m_ids, flags] { return collectKb(*collector, ids, flags); });
}

void KbHandler::resetFlags() {
    m_requestFlags = 0;
    m_ids.clear();
}

void KbHandler::stop() {
    m_worker.cancel();
}

void KbHandler::onCollectFailed() {
    logger->warn("ZTNA collect failed: {}", m_lastFailure);
}

QJsonValue KbHandler::collectKb(KbInfoCollector& collector, const std::vector<std::string>& ids, int flags) {
    KBInfo installed;
    collector.collectKbInfo(installed);
    QJsonArray found;
    // With mask 0 the installed list is still read, but an empty array is returned.
    if (flags & 1) {
        for (const auto& id : collectKbList(ids, installed.kbList)) {
            found.append(QString::fromLocal8Bit(id));
        }
    }
    return found;
}

} // namespace Ztna
