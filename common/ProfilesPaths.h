#pragma once

#include <filesystem>
#include <string>

// Where the client keeps its profile files: <home>/AppData/Local/Tavro/Agent/<version>/profiles.json.
namespace profilesPaths {

// The user's home folder: USERPROFILE, else HOMEDRIVE joined with HOMEPATH, else HOME. Throws tavro::Exception
// "Could not determine home directory" when none is set.
std::filesystem::path homeDirectory();

std::filesystem::path configDirPath();
std::filesystem::path profilesDirPath(const std::string& version);
std::filesystem::path profilesPath(const std::string& version);

} // namespace profilesPaths
