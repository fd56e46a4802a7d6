#pragma once

#include "Ztna/HandlerWorker.h"
#include "Ztna/ZtnaHandlerInterface.h"

#include <QJsonValue>
#include <string>
#include <vector>

namespace Ztna {

// The "proc_list" part: the requested executable file names that a running process has (exact case).
class ProcessHandler : public QObject, public ZtnaHandlerInterface {
    Q_OBJECT
    Q_INTERFACES(Ztna::ZtnaHandlerInterface)
public:
    explicit ProcessHandler(QObject* parent = nullptr);
    ~ProcessHandler() override;

    void updateFlags(const QJsonObject& request) override;
    int flagsValue() const override;
    void collect(const QUuid& id) override;
    void resetFlags() override;
    void stop() override;

Q_SIGNALS:
    void collected(const QUuid& uuid, const QJsonValue& jVal);

private:
    static QJsonValue collectProcesses(const std::vector<std::string>& names, int flags);

    std::vector<std::string> m_names;
    HandlerWorker m_worker;
};

} // namespace Ztna
