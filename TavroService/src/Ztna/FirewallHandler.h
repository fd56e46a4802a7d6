#pragma once

#include "Ztna/FirewallInfoCollectorBase.h"
#include "Ztna/HandlerWorker.h"
#include "Ztna/ZtnaHandlerInterface.h"

#include <QJsonValue>
#include <memory>

namespace Ztna {

// The "firewall" part: one object per firewall, with the fields the tests ask for.
class FirewallHandler : public QObject, public ZtnaHandlerInterface {
    Q_OBJECT
    Q_INTERFACES(Ztna::ZtnaHandlerInterface)
public:
    // Takes ownership of the collector; none: the system's own.
    explicit FirewallHandler(FirewallInfoCollectorBase* collector = nullptr, QObject* parent = nullptr);
    ~FirewallHandler() override;

    void updateFlags(const QJsonObject& request) override;
    int flagsValue() const override;
    void collect(const QUuid& id) override;
    void resetFlags() override;
    void stop() override;

Q_SIGNALS:
    void collected(const QUuid& uuid, const QJsonValue& jVal);
    void collectFailed();

private:
    void onCollectFailed();
    static QJsonValue collectFirewall(FirewallInfoCollectorBase& collector, int flags);

    std::shared_ptr<FirewallInfoCollectorBase> m_collector; // shared with a collection still running
    std::string m_lastFailure;                              // the reason behind the latest collectFailed
    HandlerWorker m_worker;
};

} // namespace Ztna
