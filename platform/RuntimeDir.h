#pragma once

#include <filesystem>

namespace platform {

// The private runtime folder of the calling user in the current session (mode 0700, owned by the caller): the
// object namespace of a session, where named kernel objects live. The user's base is $XDG_RUNTIME_DIR, else
// /run/user/<uid>, else the folder "runtime" in the private temporary directory; the session is $TAVRO_SESSION_ID
// (default 0). Created when missing; an empty path, with the last error set, when it cannot be made or is not private.
std::filesystem::path sessionRuntimeDirectory();

} // namespace platform
