#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The emulated list of installed updates (what Get-HotFix lists on Windows): <state>/updates/hotfixes.json,
// {"hotfixes": ["KB5034441", ...]} in install order. Tests and the state tool seed it.
namespace platform::updates {

std::filesystem::path listFile();

// The installed update ids in install order; a missing file means none is installed. none with the reason in
// `error` when the file cannot be read or is not that form.
std::optional<std::vector<std::string>> installedHotfixes(std::string& error);

// Replaces the list; false with the last error set on failure.
bool setInstalledHotfixes(const std::vector<std::string>& ids);

} // namespace platform::updates
