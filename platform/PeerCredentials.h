#pragma once

#include <optional>
#include <sys/types.h>

namespace platform {

// Who sits at the other end of a connected local socket, as the kernel recorded it (SO_PEERCRED): the peer
// process at connect() time for a server's socket, at listen() time for a client's.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// none with the last error set when the descriptor is not a connected local socket.
std::optional<PeerCredentials> peerCredentials(int socketDescriptor);

} // namespace platform
