#pragma once

#include <QJsonObject>
#include <QObject>
#include <QUuid>

namespace Ztna {

// What the posture coordinator and each of its item handlers answer to: take a request, collect under a cycle
// id, stop. The int is the object's request flags (a mask of its tests, or of report parts for the coordinator).
class ZtnaHandlerInterface {
public:
    virtual ~ZtnaHandlerInterface() = default;

    virtual void updateFlags(const QJsonObject& request) = 0;
    virtual int flagsValue() const = 0;
    virtual void resetFlags() = 0;
    virtual void collect(const QUuid& id) = 0;
    virtual void stop() = 0;

protected:
    int m_requestFlags = 0;
};

} // namespace Ztna

Q_DECLARE_INTERFACE(Ztna::ZtnaHandlerInterface, "ZtnaHandlerInterface")
