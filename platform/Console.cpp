/*
 * Answers console queries from the inherited standard streams and the C locale; nothing is
 * attached or switched.
 */
#include "platform/Console.h"

#include "platform/LastError.h"

#include <langinfo.h>
#include <unistd.h>

namespace platform::console {

bool attachParentConsole() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::isatty(fd) == 1) {
            return true;
        }
    }
    setLastError(win32::InvalidHandle);
    return false;
}

bool setOutputCodePage(unsigned /*codePage*/) {
    return true;
}

unsigned ansiCodePage() {
    // Any other character set name gives 0, so only UTF-8 has a number.
    return ansiCodePageName() == "UTF-8" ? utf8CodePage : 0;
}

std::string ansiCodePageName() {
    const char* codeset = ::nl_langinfo(CODESET);
    return codeset != nullptr ? codeset : "";
}

} // namespace platform::console
