#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Per-user protection of small secrets kept in the user's settings (on Windows, the user's data-protection API).
// On this platform the settings store is private to its user (mode 0600), and the data is kept as it is.
namespace platform {

// The protected form of the data.
std::string protectForUser(std::string_view data);

// The data that protectForUser wrapped; none when the text is no protected data of this user.
std::optional<std::string> unprotectForUser(std::string_view data);

// Makes the file readable and writable by its owner alone; false when that failed.
bool keepPrivateToUser(const std::filesystem::path& file);

} // namespace platform
