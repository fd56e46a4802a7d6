/*
 * Owns descriptors and opens names inside a held folder through openat2, refusing links and mount
 * crossings.
 */
#include "platform/Descriptor.h"

#include <cstdint>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

void Descriptor::reset(int fd) {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = fd;
}

Descriptor openBeneath(int folder, const char* name, int flags) {
    open_how how{};
    // openat2 rejects O_PATH combined with other open flags, so these are added only to real
    // opens.
    const int more = (flags & O_PATH) != 0 ? 0 : O_NONBLOCK | O_NOCTTY;
    how.flags = static_cast<std::uint64_t>(flags | more | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return Descriptor(static_cast<int>(::syscall(SYS_openat2, folder, name, &how, sizeof how)));
}

} // namespace platform
