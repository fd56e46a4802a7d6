/*
 * Lifts the open-descriptor soft limit to its hard ceiling, which an unprivileged process may do.
 */
#include "platform/DescriptorLimit.h"

#include "platform/LastError.h"

#include <cerrno>
#include <sys/resource.h>

namespace platform {

bool raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    // Equal limits, both unlimited included, need no setrlimit call.
    if (limit.rlim_cur == limit.rlim_max) {
        return true;
    }
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

} // namespace platform
