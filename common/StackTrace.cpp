#include "StackTrace.h"

#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <memory>

namespace tavro {

namespace {

std::string demangle(const char* symbol) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(symbol, nullptr, nullptr, &status),
                                                     &std::free);
    // A name that fails to demangle, such as a plain C symbol, is returned as given.
    return status == 0 && name ? std::string(name.get()) : std::string(symbol);
}

} // namespace

std::string currentStackTrace() {
    constexpr int maxFrames = 64;
    void* frames[maxFrames];
    const int count = ::backtrace(frames, maxFrames);
    std::string text;
    // Frame 0 is this function itself.
    for (int i = 1; i < count; ++i) {
        Dl_info info{};
        std::string function = "??";
        std::string module = "??";
        if (::dladdr(frames[i], &info) != 0) {
            if (info.dli_sname != nullptr) {
                function = demangle(info.dli_sname);
            }
            if (info.dli_fname != nullptr) {
                module = info.dli_fname;
            }
        }
        // Numbering starts at 0 for the caller, for example "0# foo() in /usr/lib/libx.so".
        text += std::to_string(i - 1) + "# " + function + " in " + module + "\n";
    }
    return text;
}

} // namespace tavro
