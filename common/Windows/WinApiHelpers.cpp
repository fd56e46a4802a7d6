#include "Windows/WinApiHelpers.h"

#include "platform/LastError.h"

namespace WinApiHelpers {

std::string winErrorToString(unsigned long code) {
    if (code == 0) {
        return "No Error";
    }
    auto text = platform::systemErrorMessage(static_cast<uint32_t>(code));
    return text ? *text : std::string("Failed to call FormatMessageA");
}

} // namespace WinApiHelpers
