/*
 * Maps a socket name to its file, choosing the scope by name.
 */
#include "Ipc/LocalSocketName.h"

#include "platform/LocalSocketPath.h"

namespace LocalSocketName {

// Only the exact service name gets Machine scope; clientInstance and every other name get Session
// scope.
std::filesystem::path socketPath(std::string_view name) {
    return platform::localSocketPath(name,
                                     name == service ? platform::SocketScope::Machine : platform::SocketScope::Session);
}

} // namespace LocalSocketName
