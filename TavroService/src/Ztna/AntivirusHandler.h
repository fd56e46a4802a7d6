#pragma once

#include "Ztna/AntivirusInfoCollectorBase.h"
#include "Ztna/HandlerWorker.h"
#include "Ztna/ZtnaHandlerInterface.h"

#include <QJsonValue>
#include <memory>

namespace Ztna {

// The "antivirus" part: one object per antivirus product, with the fields the tests ask for.
class AntivirusHandler : public QObject, public ZtnaHandlerInterface {
    Q_OBJECT
    Q_INTERFACES(Ztna::ZtnaHandlerInterface)
public:
    // Takes ownership of the collector; none: the system's own.
    explicit AntivirusHandler(AntivirusInfoCollectorBase* collector = nullptr, QObject* parent = nullptr);
    ~AntivirusHandler() override;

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
    static QJsonValue collectAntivirus(AntivirusInfoCollectorBase& collector, int flags);

    std::shared_ptr<AntivirusInfoCollectorBase> m_collector; // shared with a collection still running
    std::string m_lastFailure;                               // the reason behind the latest collectFailed
    HandlerWorker m_worker;
};

} // namespace Ztna
