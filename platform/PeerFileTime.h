#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <sys/types.h>

namespace platform {

// The last modification time of the file an account names, as that account sees it: a short-lived child acting as
// the account (PeerChild, under its deadline) looks the path up, links followed with the account's rights, so root
// never looks into a place the account controls itself and never waits on it past the deadline. The account's
// primary group and groups go with it; a caller that is not root looks only as itself. None, with the last error set,
// when there is nothing there the account may see, the path is not absolute, or the child did not answer in time.
std::optional<std::chrono::system_clock::time_point> peerFileModificationTime(uid_t uid,
                                                                              const std::filesystem::path& file);

} // namespace platform
