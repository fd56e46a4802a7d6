#pragma once

#include "platform/PeerCredentials.h"

#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

// Files written with a local peer's rights, not the service's: a short-lived child process (PeerChild) takes the
// peer's uid as its effective uid, the gid and the supplementary groups (those of the uid's account; the gid given,
// alone, when the uid has no account), so the kernel decides what the peer may do, and root never creates anything
// in a folder a user named. The child runs no program; the bytes reach it over a socket pair. A child that makes no
// progress within PeerChild's deadline is killed and the call fails (Failed, ETIMEDOUT).
namespace platform {

enum class PeerFileStatus {
    Done,
    NotWritable, // the folder is missing, not a folder, not absolute, or the peer may not create files in it
    NameTaken,   // something (a file, a folder, a link) already has the name; it is left as it is
    Failed,      // anything else: a bad name, the source failing, a full disk, the child not starting
};

struct PeerFileResult {
    PeerFileStatus status = PeerFileStatus::Failed;
    int error = 0; // errno of the step that failed, 0 when done

    bool ok() const { return status == PeerFileStatus::Done; }
};

// The ids of a local account given by name (its primary group as gid); none with the last error 1332 when
// there is no such account.
std::optional<PeerCredentials> accountCredentials(std::string_view userName);

// Whether the peer may create files in the folder (an absolute path; links on the way are followed with the
// peer's rights, as the peer itself would). Sets the last error when the answer is not Done.
PeerFileResult checkPeerWritableDirectory(const PeerCredentials& peer, const std::filesystem::path& directory);

// The same, and then whether the name (one path component) is still free in it: NameTaken when anything has it
// (no link at it followed). Nothing is created.
PeerFileResult checkPeerNewFileName(const PeerCredentials& peer, const std::filesystem::path& directory,
                                    std::string_view name);

// Creates directory/name as a new file owned by the peer with exactly `mode`, holding every byte of the source.
// The name is one path component. No link at the name is followed and nothing there is replaced. The file appears
// under its name only once complete and flushed to the disk; on any failure nothing is left behind. Sets the last
// error when the answer is not Done.
PeerFileResult writePeerFile(const PeerCredentials& peer, const std::filesystem::path& directory, std::string_view name,
                             mode_t mode, std::string_view bytes);
// The same from a stream read to its end; a stream that fails before its end fails the write.
PeerFileResult writePeerFile(const PeerCredentials& peer, const std::filesystem::path& directory, std::string_view name,
                             mode_t mode, std::istream& source);

// Tests turn this off to take the way of file systems without anonymous files (a hidden name, then a rename that
// replaces nothing).
void setPeerFilesUseAnonymousFiles(bool on);

} // namespace platform
