/*
 * Counts a process as elevated only when its effective uid is root.
 */
#include "Elevation.h"

#include <unistd.h>

namespace platform {

bool isElevatedAdministrator() {
    return ::geteuid() == 0;
}

} // namespace platform
