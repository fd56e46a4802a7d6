#pragma once

#include "platform/FirewallStore.h"

#include <optional>
#include <string>

namespace Ztna {

// The firewall policy during one collection: the store as read once, so that both answers come from one state.
class WinCOMDataSource {
public:
    // none when the store cannot be read or is malformed.
    static std::optional<WinCOMDataSource> open();

    // Whether the firewall is enabled for any current profile (domain, private, public, in that order); logs the
    // answer and the profile mask at debug level.
    bool isActiveInfo();
    // "a.b.c.d": four decimal numbers of 16 bits. Throws "Unable to query version info" for any other stored form.
    std::string getVersionInfo() const;

private:
    WinCOMDataSource() = default;

    platform::FirewallRuleStore m_policy;
};

} // namespace Ztna
