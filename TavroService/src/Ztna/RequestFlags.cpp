#include "Ztna/RequestFlags.h"

namespace Ztna {

QString reportKey(int flag) {
    switch (flag) {
    case OperationSystem:
        return QStringLiteral("operation_system");
    case KbList:
        return QStringLiteral("kb_list");
    case RegKeyList:
        return QStringLiteral("reg_key_list");
    case Antivirus:
        return QStringLiteral("antivirus");
    case Firewall:
        return QStringLiteral("firewall");
    case ProcList:
        return QStringLiteral("proc_list");
    case ServiceList:
        return QStringLiteral("service_list");
    case NodeName:
        return QStringLiteral("node_name");
    default:
        return {};
    }
}

} // namespace Ztna
