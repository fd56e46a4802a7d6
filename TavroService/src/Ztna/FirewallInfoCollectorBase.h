#pragma once

#include "Ztna/FWInfo.h"

#include <QList>
#include <QSharedPointer>

namespace Ztna {

// The firewall handler's source of firewalls.
class FirewallInfoCollectorBase {
public:
    virtual ~FirewallInfoCollectorBase() = default;
    virtual void collectFWInfo(QList<QSharedPointer<FWInfo>>& list) = 0;
};

} // namespace Ztna
