#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

// Starts a program as another user, detached: a new session (setsid) with the user's groups, gid and uid, the
// given environment block ("NAME=value" entries each ended by a NUL, as in a session's block), standard streams
// on /dev/null and no other inherited descriptor. The caller's working directory is kept. The call does not
// wait for the program; the program is not a child of the caller (nothing to reap). true once the program has
// been executed; false with the last error set when the user is unknown, the switch of user fails or the exec
// fails.
bool startProcessAsUser(uid_t uid, const std::string& program, const std::vector<std::string>& arguments,
                        const std::string& environmentBlock);

} // namespace platform
