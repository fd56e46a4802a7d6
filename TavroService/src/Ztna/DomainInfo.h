#pragma once

#include <string>

namespace Ztna {

class DomainInfo {
public:
    // The DNS name of the computer's domain; empty in a workgroup. Throws
    // "Failed to call DsRoleGetPrimaryDomainInformation. {}" when it cannot be read.
    static std::wstring getDomainName();
};

} // namespace Ztna
