#pragma once

#include "Ztna/HandlerWorker.h"
#include "Ztna/ZtnaHandlerInterface.h"

#include <QJsonValue>
#include <string>
#include <vector>

namespace Ztna {

// The "reg_key_list" part: the requested registry values that exist, each under the path the gateway sent.
// HKEY_CURRENT_USER paths are read in the hive of the connected client's user.
class RegistryHandler : public QObject, public ZtnaHandlerInterface {
    Q_OBJECT
    Q_INTERFACES(Ztna::ZtnaHandlerInterface)
public:
    // The most paths one request may name, far above any real policy: a longer list is refused whole, so that one
    // gateway message costs a bounded collection.
    static constexpr qsizetype maxPaths = 16384;

    explicit RegistryHandler(QObject* parent = nullptr);
    ~RegistryHandler() override;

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
    static QJsonValue collectRegistry(const std::vector<std::string>& paths, int flags);

    std::vector<std::string> m_paths; // with HKEY_CURRENT_USER already turned into the user's hive
    std::string m_lastFailure;        // the reason behind the latest collectFailed
    HandlerWorker m_worker;
};

} // namespace Ztna
