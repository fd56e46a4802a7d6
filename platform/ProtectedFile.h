#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Files whose content decides what the service trusts or runs: only root may have been able to write them.
namespace platform {

// The whole content of a regular file owned by root that neither its group nor others may write, opened
// without following a link. none with the last error set when the file is missing, unreadable, not such a
// file (AccessDenied) or larger than maxSize bytes (InvalidData).
std::optional<std::string> readRootOnlyFile(const std::filesystem::path& path, std::size_t maxSize);

// true when the path names a regular file that root may execute.
bool isExecutableFile(const std::filesystem::path& path);

} // namespace platform
