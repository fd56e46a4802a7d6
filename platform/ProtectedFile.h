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

enum class RootOnlyKind { File, Folder };

// Whether nobody but root can have made, or can change, what the path names: the path is absolute, every folder
// on the way from "/" (through any link, each link root's too) is root's and closed to writes by its group and
// others, except that a sticky folder (as /tmp) may be open, since there nobody else may move root's entries; the
// end is a regular file or a folder, as asked, root's and closed to writes by group and others. false with the
// last error set (AccessDenied when something fails the rule) and `why` naming the first file or folder that does.
bool isRootOnlyPath(const std::filesystem::path& path, RootOnlyKind kind, std::string& why);

} // namespace platform
