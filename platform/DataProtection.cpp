/*
 * Stores secrets unchanged; their privacy rests on the file mode alone, owner read and write.
 */
#include "DataProtection.h"

#include "platform/LastError.h"

#include <cerrno>
#include <sys/stat.h>

namespace platform {

std::string protectForUser(std::string_view data) {
    return std::string(data);
}

std::optional<std::string> unprotectForUser(std::string_view data) {
    return std::string(data);
}

bool keepPrivateToUser(const std::filesystem::path& file) {
    // chmod replaces the whole mode, clearing every other bit.
    if (::chmod(file.c_str(), S_IRUSR | S_IWUSR) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

} // namespace platform
