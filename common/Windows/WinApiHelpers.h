#pragma once

#include <string>

namespace WinApiHelpers {

// "No Error" for 0; otherwise the system's message for the code, or "Failed to call FormatMessageA" when the
// system has none. Never throws.
std::string winErrorToString(unsigned long code);

} // namespace WinApiHelpers
