#pragma once

#include <filesystem>
#include <string_view>

// Where the local sockets that stand in for named pipes live, and the checks around listening on one.
namespace platform {

enum class SocketScope {
    // One socket for the whole machine, in <state>/pipes: the service's pipe.
    Machine,
    // Private to the caller's session: its runtime folder (see RuntimeDir.h).
    Session,
};

// The socket file of a pipe name. An absolute path stands for itself. Empty, with the last error set, for a name
// that cannot be a file name (empty, "." or "..", or with a "/") or when the session folder is unusable.
std::filesystem::path localSocketPath(std::string_view name, SocketScope scope);

// Makes the folder of a socket about to listen ready: created with mode 0755 when missing; it must then be a
// real folder owned by the caller that nobody else can write to, so that no one can replace the socket under
// the listener. false with the last error 5 when it is not, or another error when it cannot be made.
bool prepareListeningFolder(const std::filesystem::path& socketPath);

// Frees the path for a listener: nothing there, or a socket file left behind by a server that is gone (nobody
// answers on it), which is removed. A socket a live server answers on is never touched: false with the last
// error 183; also false (183) for anything that is not a socket, and with the error of a failing call.
bool clearStaleSocket(const std::filesystem::path& socketPath);

} // namespace platform
