#pragma once

#include "Ztna/HandlerWorker.h"
#include "Ztna/KbInfoCollector.h"
#include "Ztna/ZtnaHandlerInterface.h"

#include <QJsonValue>
#include <memory>
#include <string>
#include <vector>

namespace Ztna {

// The "kb_list" part: the requested update ids that are installed, in request order.
class KbHandler : public QObject, public ZtnaHandlerInterface {
    Q_OBJECT
    Q_INTERFACES(Ztna::ZtnaHandlerInterface)
public:
    // Takes ownership of the collector; none: the system's own.
    explicit KbHandler(KbInfoCollector* collector = nullptr, QObject* parent = nullptr);
    ~KbHandler() override;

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
    static QJsonValue collectKb(KbInfoCollector& collector, const std::vector<std::string>& ids, int flags);

    std::shared_ptr<KbInfoCollector> m_collector; // shared with a collection still running
    std::vector<std::string> m_ids;
    std::string m_lastFailure; // the reason behind the latest collectFailed
    HandlerWorker m_worker;
};

} // namespace Ztna
