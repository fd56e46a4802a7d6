#pragma once

#include "Ztna/KBInfo.h"

namespace Ztna {

// The installed updates, from the machine's update list.
class KbInfoCollector {
public:
    virtual ~KbInfoCollector() = default;
    // Empties the list, then fills it with the installed ids. Throws tavro::Exception
    // "Failed to execute Get-HotFix | Format-Table HotFixID: <reason>" when the list cannot be read; the list stays
    // empty then.
    virtual void collectKbInfo(KBInfo& info);
};

} // namespace Ztna
