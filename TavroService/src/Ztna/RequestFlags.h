#pragma once

#include <QJsonValue>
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

// A request's "period" (minutes) in milliseconds, truncated; -1 (one report per request) for a value that is not
// a positive number or whose product does not fit an int.
int periodFromRequest(const QJsonValue& value);

// The shortest reporting period (ms) a request may set: the machine setting "PostureMinimumPeriodMs", or 10000
// when it is not a positive number. A gateway asking for less would make the agent report without pause.
int minimumPeriod();

} // namespace Ztna

Q_DECLARE_METATYPE(Ztna::RequestFlagsEnum)
