#include "Ztna/DomainInfo.h"

#include "Logger.h"
#include "OsSpecific.h"

namespace Ztna {

namespace {
// The unit's logger exists with the program like every unit's; the domain source has nothing to say itself.
[[maybe_unused]] const auto logger = tavro_logger::createLogger("domainHelper");
} // namespace

std::wstring DomainInfo::getDomainName() {
    return os_specific::getDomainName();
}

} // namespace Ztna
