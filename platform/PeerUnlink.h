#pragma once

#include "platform/PeerCredentials.h"

#include <filesystem>
#include <string_view>

namespace platform {

// Removes directory/name with the peer's rights (its uid, gid and its account's groups) in a short-lived child
// (PeerChild, with its deadline), so that a folder a user named, or swapped for a link, never gets root's rights.
// The name is one path component; a link at the name is removed itself, never followed. false with the last error
// set on failure.
bool removePeerFile(const PeerCredentials& peer, const std::filesystem::path& directory, std::string_view name);

} // namespace platform
