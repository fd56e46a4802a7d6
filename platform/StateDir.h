#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

// The state directory holds everything the layer emulates (registry, sessions, event log, rule stores).
namespace platform {

// $TAVRO_STATE_DIR, or /var/lib/tavro when it is not set.
std::filesystem::path stateDirectory();

// Creates the folder (and its parents) when missing and sets its mode; false with the last error set on failure.
bool ensureDirectory(const std::filesystem::path& dir, mode_t mode = 0755);

// The process's temporary directory: for the system account (uid 0) a private 0700 folder in the emulated
// system profile, for everyone else the usual temporary directory.
std::filesystem::path tempDirectory();

// The emulated system profile folder (%SystemRoot%\System32\config\systemprofile).
std::filesystem::path systemProfileDirectory();

} // namespace platform
