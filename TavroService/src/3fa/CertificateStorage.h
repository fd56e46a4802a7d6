#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// The file "device-cert.json" in the system profile's folder for this product version, and the same file of
// older versions' folders beside it.
namespace third_factor_internal::storage {

inline constexpr std::uintmax_t maxDataSize = 10485760;

// <system profile>/Tavro/Agent
std::filesystem::path agentDirectory();
// <system profile>/Tavro/Agent/<product version>
std::filesystem::path dataDirectory();
std::filesystem::path dataFile();

// This version's file; none when it does not exist.
std::optional<std::string> getData();
// Replaces this version's file through "device-cert.json.tmp"; a failure leaves the old file as it was.
void setData(const std::string& data);
// The file of the newest version folder older than this one; none when there is no such file.
std::optional<std::string> getPrevVersionData();

} // namespace third_factor_internal::storage
