#pragma once

#include <span>

// Waiting for one of several descriptors (events, sockets, pipes, devices) to become readable.
namespace platform {

// Returned when the time-out passed first.
inline constexpr int waitTimeout = 258;
// Returned on failure, with the last error set.
inline constexpr int waitFailed = -1;

// Blocks until one of the descriptors is readable (data, end of file or an error condition: a read would not
// block) and returns the index of the first such one. timeoutMs -1 waits without limit. An empty list or a
// negative descriptor fails with the last error set (parameter incorrect, handle invalid).
int waitForAny(std::span<const int> fds, int timeoutMs);

} // namespace platform
