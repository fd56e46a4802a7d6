/*
 * Maps report part bits to report keys, and turns a request's period and the machine's minimum
 * setting into milliseconds.
 */
#include "Ztna/RequestFlags.h"

#include "platform/Registry.h"

#include <limits>

namespace Ztna {

namespace {
constexpr double msPerMinute = 60000.0;
constexpr int defaultMinimumPeriodMs = 10000;
} // namespace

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

int periodFromRequest(const QJsonValue& value) {
    const double minutes = value.isDouble() ? value.toDouble() : -1;
    // The negated comparison also rejects NaN; values that are not numbers already arrive here as
    // -1.
    if (!(minutes > 0)) {
        return -1;
    }
    const double ms = minutes * msPerMinute;
    // For example, 35791 minutes gives 2147460000 ms and passes, while 35792 gives 2147520000,
    // which exceeds the int range and returns -1 before the cast.
    if (!(ms < static_cast<double>(std::numeric_limits<int>::max()) + 1.0)) {
        return -1;
    }
    return static_cast<int>(ms);
}

int minimumPeriod() {
    bool ok = false;
    const int value = platform::openSettings(QSettings::SystemScope, QStringLiteral("Tavro"), QStringLiteral("Agent"))
                          ->value(QStringLiteral("PostureMinimumPeriodMs"))
                          .toInt(&ok);
    // A setting that is missing, not an integer, zero or negative falls back to 10000 ms.
    return ok && value > 0 ? value : defaultMinimumPeriodMs;
}

} // namespace Ztna
