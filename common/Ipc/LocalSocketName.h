#pragma once

#include <filesystem>
#include <string_view>

// The names of the two local sockets and the files that stand for them.
namespace LocalSocketName {

// The service's socket: one for the machine, <state>/pipes/Tavro, open to every local user.
inline constexpr std::string_view service = "Tavro";
// The tray client's single-instance socket, private to the user's session.
inline constexpr std::string_view clientInstance = "TavroPipeServer";

// The socket file of a name: the service's in the state directory, any other in the caller's session runtime
// folder, an absolute path as it stands. Empty, with the last error set, for a name that cannot be one.
std::filesystem::path socketPath(std::string_view name);

} // namespace LocalSocketName
