/*
 * Reports the Windows Firewall as a single record, with a fixed name and with its activity and
 * version read from the COM data source.
 */
#include "Ztna/FirewallInfoCollector.h"

#include "Exception.h"
#include "Ztna/WinCOMDataSource.h"

namespace Ztna {

void FirewallInfoCollector::collectFWInfo(QList<QSharedPointer<FWInfo>>& list) {
    list.append(getWindowsFirewallInfo());
}

QSharedPointer<FWInfo> getWindowsFirewallInfo() {
    auto source = WinCOMDataSource::open();
    // A source that cannot be opened becomes an exception rather than a record.
    if (!source) {
        throw tavro::Exception("Unable to create INetFwPolicy2 instanse");
    }
    auto info = QSharedPointer<FWInfo>::create();
    info->active = source->isActiveInfo();
    info->name = QStringLiteral("Microsoft : Windows Firewall");
    info->version = QString::fromStdString(source->getVersionInfo());
    return info;
}

} // namespace Ztna
