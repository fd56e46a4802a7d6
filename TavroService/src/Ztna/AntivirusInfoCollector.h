#pragma once

#include "Ztna/AntivirusInfoCollectorBase.h"

#include <QDateTime>
#include <functional>

namespace Ztna {

// The antivirus products registered with Security Center, refined from the vendors' own registry keys, database
// folders and log files (Microsoft Defender, Kaspersky, Doctor Web, COMODO). Reads only; keeps nothing.
class AntivirusInfoCollector : public AntivirusInfoCollectorBase {
public:
    using Clock = std::function<QDateTime()>;

    // The clock gives "now" for the day counts (the current time when none is given).
    explicit AntivirusInfoCollector(Clock now = {});

    void collectAvInfo(QList<QSharedPointer<AVInfo>>& list) override;

private:
    Clock m_now;
};

} // namespace Ztna
