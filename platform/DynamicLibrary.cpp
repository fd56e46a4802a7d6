/*
 * Looks up exported symbols with dlsym, mapping failures to the Windows-style last errors.
 */
#include "platform/DynamicLibrary.h"

#include "platform/LastError.h"

#include <dlfcn.h>

namespace platform {

void* findExport(void* module, const char* name) {
    ::dlerror();
    void* address = module != nullptr && name != nullptr ? ::dlsym(module, name) : nullptr;
    if (address == nullptr) {
        setLastError(module == nullptr ? win32::InvalidHandle : win32::ProcNotFound);
    }
    return address;
}

} // namespace platform
