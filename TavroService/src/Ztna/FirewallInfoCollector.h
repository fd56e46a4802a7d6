#pragma once

#include "Ztna/FirewallInfoCollectorBase.h"

namespace Ztna {

// The Windows Firewall, read from the machine's firewall store.
class FirewallInfoCollector : public FirewallInfoCollectorBase {
public:
    // Appends exactly one record, the Windows Firewall's.
    void collectFWInfo(QList<QSharedPointer<FWInfo>>& list) override;
};

// Throws tavro::Exception "Unable to create INetFwPolicy2 instanse" when the store cannot be read, and the texts
// of WinCOMDataSource for its reads.
QSharedPointer<FWInfo> getWindowsFirewallInfo();

} // namespace Ztna
