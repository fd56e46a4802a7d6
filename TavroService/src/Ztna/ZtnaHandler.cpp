/*
 * Coordinates the posture report. updateFlags resets every part handler, accepts only "ztna"
 * requests, clamps any period to the minimum, and lets each handler decide from the request
 * whether its part is wanted, building a bit mask. collect starts a cycle with a fresh template
 * reply and a new id, asks each wanted handler to collect, and fills node_name at once. Every
 * handler's collected signal lands in insertToReply, which keeps only results carrying the current
 * id. A complete reply is emitted when its digest changed, and with a period the timer drives
 * later cycles.
 */
#include "Ztna/ZtnaHandler.h"

#include "LogBudget.h"
#include "Logger.h"

#include <QCryptographicHash>
#include <QHostInfo>
#include <QJsonDocument>

TAVRO_UNIT_LOGGER(logger);

namespace Ztna {

namespace {

// Every report starts from this object; its keys never change.
constexpr const char* replyTemplateText = R"({
    "type": "ztna",
    "node_name": "",
    "operation_system": {"type": "", "version": "", "domain": ""},
    "kb_list": [],
    "antivirus": [],
    "firewall": [],
    "proc_list": [],
    "service_list": [],
    "reg_key_list": []
})";

const QJsonDocument& replyTemplate() {
    // The template is parsed once, on first use; each collect copies its object, so no part from
    // one cycle carries into the next.
    static const QJsonDocument document = QJsonDocument::fromJson(QByteArray(replyTemplateText));
    return document;
}

} // namespace

ZtnaHandler::ZtnaHandler(QObject* parent) : ZtnaHandler(ZtnaCollectors{}, parent) {}

ZtnaHandler::ZtnaHandler(const ZtnaCollectors& collectors, QObject* parent)
    : QObject(parent), m_kb(collectors.kb), m_services(collectors.services), m_antivirus(collectors.antivirus),
      m_firewall(collectors.firewall) {
    qRegisterMetaType<Ztna::RequestFlagsEnum>();
    connect(&m_timer, &QTimer::timeout, this, &ZtnaHandler::onTick);
    // Builds one slot per part, so each handler's signal carries its own bit into insertToReply.
    const auto part = [this](RequestFlagsEnum flag) {
        return [this, flag](const QUuid& uuid, const QJsonValue& value) { insertToReply(uuid, flag, value); };
    };
    connect(&m_os, &OsHandler::collected, this, part(OperationSystem));
    connect(&m_process, &ProcessHandler::collected, this, part(ProcList));
    connect(&m_kb, &KbHandler::collected, this, part(KbList));
    connect(&m_services, &ServicesHandler::collected, this, part(ServiceList));
    connect(&m_antivirus, &AntivirusHandler::collected, this, part(Antivirus));
    connect(&m_firewall, &FirewallHandler::collected, this, part(Firewall));
    connect(&m_registry, &RegistryHandler::collected, this, part(RegKeyList));
}

ZtnaHandler::~ZtnaHandler() {
    stop();
}

void ZtnaHandler::updateFlags(const QJsonObject& request) {
    // The log party current at request time is kept so that timer-driven cycles in onTick log
    // under it.
    m_party = LogBudget::currentPartyName();
    m_timer.stop();
    m_period = -1;
    // Clearing the digest makes the first complete reply after a new request go out even when it
    // equals the last one sent.
    m_lastDigest.clear();
    resetAllRequestFlags();
    if (!isValidRequest(request)) {
        return;
    }
    if (request.contains(QStringLiteral("period"))) {
        m_period = periodFromRequest(request.value(QStringLiteral("period")));
    }
    if (m_period > 0) {
        const int floor = minimumPeriod();
        if (m_period < floor) {
            // The floor warning is written once per coordinator object, not once per request.
            if (!m_floorLogged) {
                logger->warn("The gateway asks for a posture report every {} ms; reporting every {} ms instead",
                             m_period, floor);
                m_floorLogged = true;
            }
            m_period = floor;
        }
    }
    updateAllRequestFlags(request);
}

int ZtnaHandler::flagsValue() const {
    return m_requestFlags;
}

void ZtnaHandler::collect(const QUuid& id) {
    m_reply = replyTemplate().object();
    m_collectedMask = 0;
    m_cycleId = id;
    const std::pair<int, ZtnaHandlerInterface*> handlers[] = {
        {OperationSystem, &m_os},  {ProcList, &m_process},  {KbList, &m_kb},           {ServiceList, &m_services},
        {Antivirus, &m_antivirus}, {Firewall, &m_firewall}, {RegKeyList, &m_registry},
    };
    for (const auto& [bit, handler] : handlers) {
        if (m_requestFlags & bit) {
            handler->collect(m_cycleId);
        }
    }
    // Node name is filled synchronously. A request with no other wanted part has the mask NodeName
    // alone, so it completes right here.
    insertToReply(m_cycleId, NodeName, QHostInfo::localHostName());
}

void ZtnaHandler::resetFlags() {
    m_requestFlags = 0;
    m_collectedMask = 0;
}

void ZtnaHandler::stop() {
    // Nothing may be reported from here on. No handler is waited for: each cancels its running collection, whose
    // part is dropped, so that the end of an attempt never waits for what a request made slow.
    resetFlags();
    for (ZtnaHandlerInterface* handler : std::initializer_list<ZtnaHandlerInterface*>{
             &m_os, &m_process, &m_kb, &m_services, &m_antivirus, &m_firewall, &m_registry}) {
        handler->stop();
    }
    m_timer.stop();
    m_period = -1;
    resetFlags();
}

void ZtnaHandler::insertToReply(const QUuid& uuid, Ztna::RequestFlagsEnum flag, const QJsonValue& jVal) {
    // A result from an earlier cycle, whose id was replaced by a later collect or tick, is
    // dropped.
    if (uuid != m_cycleId) {
        return;
    }
    const QString key = reportKey(flag);
    if (key.isEmpty()) {
        return;
    }
    m_reply[key] = jVal;
    m_collectedMask |= flag;
    // Once the repeating timer runs, parts are only stored here, and onTick sends the completed
    // reply on each tick whether or not it changed.
    if (m_period > 0 && m_timer.isActive()) {
        return;
    }
    // For example, flags 1|32|128 hold the report until the OS part, the process part and the node
    // name have all arrived.
    if (m_collectedMask != m_requestFlags) {
        return;
    }
    const QByteArray text = QJsonDocument(m_reply).toJson(QJsonDocument::Indented);
    // An MD5 digest of the indented text is compared with the last one sent, so an unchanged reply
    // is not sent again outside the timer.
    const QByteArray digest = QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex();
    if (digest != m_lastDigest) {
        m_lastDigest = digest;
        Q_EMIT collected(m_reply);
    }
    if (m_period > 0) {
        // This is reached only while the timer is stopped, so periodic reporting starts after the
        // first complete reply.
        m_timer.start(m_period);
    }
}

bool ZtnaHandler::isValidRequest(const QJsonObject& request) const {
    if (request.isEmpty()) {
        return false;
    }
    const QJsonValue type = request.value(QStringLiteral("type"));
    // Only a string type exactly equal to "ztna" is accepted.
    return type.isString() && type.toString() == u"ztna";
}

void ZtnaHandler::resetAllRequestFlags() {
    resetFlags();
    for (ZtnaHandlerInterface* handler : std::initializer_list<ZtnaHandlerInterface*>{
             &m_os, &m_process, &m_kb, &m_services, &m_antivirus, &m_firewall, &m_registry}) {
        handler->resetFlags();
    }
}

void ZtnaHandler::updateAllRequestFlags(const QJsonObject& request) {
    const std::pair<int, ZtnaHandlerInterface*> handlers[] = {
        {OperationSystem, &m_os},  {ProcList, &m_process},  {KbList, &m_kb},           {ServiceList, &m_services},
        {Antivirus, &m_antivirus}, {Firewall, &m_firewall}, {RegKeyList, &m_registry},
    };
    for (const auto& [bit, handler] : handlers) {
        handler->updateFlags(request);
        // A handler that took no items from the request leaves its bit clear and is never asked to
        // collect.
        if (handler->flagsValue() > 0) {
            m_requestFlags |= bit;
        }
    }
    m_requestFlags |= NodeName;
}

void ZtnaHandler::onTick() {
    const LogBudget::Scope scope(m_party);
    // The previous cycle's reply is sent only if all its parts arrived; an incomplete one is
    // discarded when collect resets the reply.
    if (m_collectedMask == m_requestFlags) {
        Q_EMIT collected(m_reply);
    }
    collect(QUuid::createUuid());
}

} // namespace Ztna
