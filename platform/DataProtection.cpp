#include "DataProtection.h"

namespace platform {

std::string protectForUser(std::string_view data) {
    return std::string(data);
}

std::optional<std::string> unprotectForUser(std::string_view data) {
    return std::string(data);
}

} // namespace platform
