#pragma once

#include "Ztna/AntivirusHandler.h"
#include "Ztna/FirewallHandler.h"
#include "Ztna/KbHandler.h"
#include "Ztna/OsHandler.h"
#include "Ztna/ProcessHandler.h"
#include "Ztna/RegistryHandler.h"
#include "Ztna/RequestFlags.h"
#include "Ztna/ServicesHandler.h"
#include "Ztna/ZtnaHandlerInterface.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QTimer>
#include <QUuid>
#include <string>

namespace Ztna {

// Collectors to use in place of the system's own (each taken over by its handler; null: the system's).
struct ZtnaCollectors {
    KbInfoCollector* kb = nullptr;
    ServicesInfoCollector* services = nullptr;
    AntivirusInfoCollectorBase* antivirus = nullptr;
    FirewallInfoCollectorBase* firewall = nullptr;
};

// Answers the gateway's "ztna" posture requests: arms the seven item handlers, collects the requested parts on
// threads of their own, adds the host name and emits the report once every part has arrived; with a "period" it
// repeats on a timer and reports once per period. It never waits for a collection: the next cycle, a new request
// and stop cancel the one running, whose part is dropped. Lives on the thread that created it; the period, the masks
// and the last digest belong to each coordinator, so coordinators of different sessions do not disturb each other.
class ZtnaHandler : public QObject, public ZtnaHandlerInterface {
    Q_OBJECT
    Q_INTERFACES(Ztna::ZtnaHandlerInterface)
public:
    explicit ZtnaHandler(QObject* parent = nullptr);
    explicit ZtnaHandler(const ZtnaCollectors& collectors, QObject* parent = nullptr);
    ~ZtnaHandler() override;

    void updateFlags(const QJsonObject& request) override;
    int flagsValue() const override;
    void collect(const QUuid& id) override;
    void resetFlags() override;
    void stop() override;

Q_SIGNALS:
    // The report: an object value with the nine report keys.
    void collected(const QJsonValue& report);

private Q_SLOTS:
    void insertToReply(const QUuid& uuid, Ztna::RequestFlagsEnum flag, const QJsonValue& jVal);

private:
    bool isValidRequest(const QJsonObject& request) const;
    void resetAllRequestFlags();
    void updateAllRequestFlags(const QJsonObject& request);
    void onTick();

    OsHandler m_os;
    ProcessHandler m_process;
    KbHandler m_kb;
    ServicesHandler m_services;
    AntivirusHandler m_antivirus;
    FirewallHandler m_firewall;
    RegistryHandler m_registry;
    QUuid m_cycleId;
    QJsonObject m_reply;
    QTimer m_timer;

    int m_period = -1; // milliseconds; 0 or less: one report per request
    // The log party of the request that set the period: its later cycles are that gateway's too.
    std::string m_party;
    bool m_floorLogged = false;
    int m_collectedMask = 0;
    QByteArray m_lastDigest;
};

} // namespace Ztna
