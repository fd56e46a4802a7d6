#pragma once

#include "Ztna/AVInfo.h"

#include <QList>
#include <QSharedPointer>

namespace Ztna {

// The antivirus handler's source of products.
class AntivirusInfoCollectorBase {
public:
    virtual ~AntivirusInfoCollectorBase() = default;
    virtual void collectAvInfo(QList<QSharedPointer<AVInfo>>& list) = 0;
};

} // namespace Ztna
