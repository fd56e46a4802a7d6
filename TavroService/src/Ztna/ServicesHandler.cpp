/*
 * Answers the "services" test the way the process part does. updateFlags keeps the requested
 * names, and collect runs the collector on the worker with copies of the names and flag. The
 * result returns through collected, tagged with the cycle id. A failure stores its reason in
 * m_lastFailure and emits collectFailed, which is connected to a slot that logs it as a warning.
 */
#include "Ztna/ServicesHandler.h"

#include "Logger.h"
#include "Ztna/PostureItems.h"

#include <QJsonArray>

namespace Ztna {

namespace {
const auto logger = tavro_logger::createLogger(__FILE__);
const QString test = QStringLiteral("services");
const QString listKey = QStringLiteral("service_list");
} // namespace

ServicesHandler::ServicesHandler(ServicesInfoCollector* collector, QObject* parent)
    : QObject(parent), m_collector(collector != nullptr ? collector : new ServicesInfoCollector),
      m_worker([this](const QUuid& uuid, const QJsonValue& value) { Q_EMIT collected(uuid, value); },
               [this](const std::string& reason) {
                   m_lastFailure = reason;
                   Q_EMIT collectFailed();
               }) {
    // The worker's failure callback only records the reason and signals; the warning itself is
    // written by onCollectFailed through this connection.
    connect(this, &ServicesHandler::collectFailed, this, &ServicesHandler::onCollectFailed);
}

ServicesHandler::~ServicesHandler() = default;

void ServicesHandler::updateFlags(const QJsonObject& request) {
    m_requestFlags = 0;
    m_names.clear();
    if (request.contains(QStringLiteral("test_list")) && request.contains(listKey) && hasTest(request, test)) {
        m_names = readItemList(request, listKey);
        m_requestFlags = m_names.empty() ? 0 : 1;
    }
}

int ServicesHandler::flagsValue() const {
    return m_requestFlags;
}

void ServicesHandler::collect(const QUuid& id) {
    const int flags = m_requestFlags;
    // The collector's shared pointer is captured by value, so destroying the handler does not free
    // the collector under a running collection.
    m_worker.start(id, QJsonArray(), [collector = m_collector, names = m_names, flags] {
        return collectServices(*collector, names, flags);
    });
}

void ServicesHandler::resetFlags() {
    m_requestFlags = 0;
    m_names.clear();
}

void ServicesHandler::stop() {
    m_worker.cancel();
}

void ServicesHandler::onCollectFailed() {
    logger->warn("ZTNA collect failed: {}", m_lastFailure);
}

QJsonValue ServicesHandler::collectServices(ServicesInfoCollector& collector, const std::vector<std::string>& names,
                                            int flags) {
    ServicesInfo running;
    // With flags 0 the names are empty, so the collector queries nothing and the result is an
    // empty array.
    collector.collectRunningServicesInfo(running, names);
    QJsonArray found;
    if (flags & 1) {
        for (const auto& name : running.services) {
            found.append(QString::fromUtf8(name));
        }
    }
    return found;
}

} // namespace Ztna
