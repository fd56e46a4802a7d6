/*
 * Reads the kernel's SO_PEERCRED record of a local socket's peer; a failed query becomes the last
 * error from errno, and a pid of zero or below counts as no peer.
 */
#include "platform/PeerCredentials.h"

#include "platform/LastError.h"

#include <cerrno>
#include <sys/socket.h>

namespace platform {

std::optional<PeerCredentials> peerCredentials(int socketDescriptor) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socketDescriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        setLastErrorFromErrno(errno);
        return std::nullopt;
    }
    if (credentials.pid <= 0) {
        setLastError(win32::InvalidHandle); // not connected
        return std::nullopt;
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

} // namespace platform
