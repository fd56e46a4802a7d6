#pragma once

#include <QMetaType>
#include <QString>

namespace Ztna {

// The bit of one report part; the coordinator's request flags are a mask of these.
enum RequestFlagsEnum : int {
    OperationSystem = 1,
    KbList = 2,
    RegKeyList = 4,
    Antivirus = 8,
    Firewall = 16,
    ProcList = 32,
    ServiceList = 64,
    NodeName = 128,
};

// The report key of a part; empty for a value outside the table.
QString reportKey(int flag);

} // namespace Ztna

Q_DECLARE_METATYPE(Ztna::RequestFlagsEnum)
