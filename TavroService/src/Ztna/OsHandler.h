#pragma once

#include "Ztna/HandlerWorker.h"
#include "Ztna/ZtnaHandlerInterface.h"

#include <QJsonValue>

namespace Ztna {

// The "operation_system" part: the system's type, its product name as version, and the computer's domain.
class OsHandler : public QObject, public ZtnaHandlerInterface {
    Q_OBJECT
    Q_INTERFACES(Ztna::ZtnaHandlerInterface)
public:
    explicit OsHandler(QObject* parent = nullptr);
    ~OsHandler() override;

    void updateFlags(const QJsonObject& request) override;
    int flagsValue() const override;
    void collect(const QUuid& id) override;
    void resetFlags() override;
    void stop() override;

    // The part when nothing is found: the three keys empty.
    static QJsonValue emptyValue();
    // The product-name rules: "10" becomes "11" above build 21999, a trailing " N" or " KN" goes.
    static QString versionName(std::string productName, int buildNumber);

Q_SIGNALS:
    void collected(const QUuid& uuid, const QJsonValue& jVal);

private:
    static QJsonValue collectOs(int flags);

    HandlerWorker m_worker;
};

} // namespace Ztna
