#pragma once

#include <QString>

namespace Ztna {

// One firewall: enabled for at least one current network profile, its name and its version text.
struct FWInfo {
    bool active = false;
    QString name;
    QString version;
};

} // namespace Ztna
