#pragma once

namespace platform {

// The address of an exported function of a loaded library (a handle from dlopen); nullptr with the last error
// 127 when the library has no such export.
void* findExport(void* module, const char* name);

} // namespace platform
