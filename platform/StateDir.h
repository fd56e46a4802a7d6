#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

// The state directory holds everything the layer emulates (registry, sessions, event log, rule stores).
namespace platform {

// $TAVRO_STATE_DIR, or /var/lib/tavro when it is not set.
std::filesystem::path stateDirectory();

// Creates the folder (and its parents) when missing and sets its mode, on the folder opened without following a
// link and only when it is the caller's own; false with the last error set on failure.
bool ensureDirectory(const std::filesystem::path& dir, mode_t mode = 0755);

// The process's temporary directory, private to its account as %TEMP% is on Windows: for the system account
// (uid 0) a 0700 folder in the emulated system profile; for everyone else "AppData/Local/Temp" (0700) in the
// account's profile folder (USERPROFILE, else HOME) when that is the account's own and closed to others, else the
// folder "tavro-<uid>" (0700) in the usual temporary directory. Created when missing. An empty path, with the
// last error set, when the folder is not private (a link, another owner, open to others): in a shared parent
// someone else may have made it first.
std::filesystem::path tempDirectory();

// Where tempDirectory() keeps its folder, whether or not it can be used.
std::filesystem::path tempDirectoryLocation();

// Creates the folder with mode 0700 when missing, then makes sure it is a real folder (not a link) of the
// caller's own that nobody else can enter; false with the last error set otherwise.
bool makePrivateDirectory(const std::filesystem::path& dir);

// The emulated system profile folder (%SystemRoot%\System32\config\systemprofile).
std::filesystem::path systemProfileDirectory();

} // namespace platform
