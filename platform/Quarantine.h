#pragma once

#include <filesystem>
#include <string>

namespace platform {

// <state>/quarantine: root's alone (0700), where root keeps what another account put under a name that is not
// its own.
std::filesystem::path quarantineDirectory();

// Moves the entry (whatever it is: file, folder with content, link) into a new folder of its own with a random
// name in the quarantine folder, keeping its name there for whoever looks into it. Nobody but root can name or
// take the place it goes to, so whatever else the entry's owner made beforehand cannot stop the move. The path the
// entry has now, or an empty path with errno and the last error set.
std::filesystem::path moveToQuarantine(const std::filesystem::path& entry);

// The same for the entry of that name in the folder held open by the descriptor, so that nothing on the way to it
// is followed again.
std::filesystem::path moveToQuarantine(int folder, const std::string& name);

} // namespace platform
