#pragma once

#include "Ztna/HandlerWorker.h"
#include "Ztna/ServicesInfoCollector.h"
#include "Ztna/ZtnaHandlerInterface.h"

#include <QJsonValue>
#include <memory>
#include <string>
#include <vector>

namespace Ztna {

// The "service_list" part: the requested service names that are running, in request order.
class ServicesHandler : public QObject, public ZtnaHandlerInterface {
    Q_OBJECT
    Q_INTERFACES(Ztna::ZtnaHandlerInterface)
public:
    // Takes ownership of the collector; none: the system's own.
    explicit ServicesHandler(ServicesInfoCollector* collector = nullptr, QObject* parent = nullptr);
    ~ServicesHandler() override;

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
    static QJsonValue collectServices(ServicesInfoCollector& collector, const std::vector<std::string>& names,
                                      int flags);

    std::shared_ptr<ServicesInfoCollector> m_collector; // shared with a collection still running
    std::vector<std::string> m_names;
    std::string m_lastFailure; // the reason behind the latest collectFailed
    HandlerWorker m_worker;
};

} // namespace Ztna
