/*
 * Waits with poll until one of several descriptors is readable, returning its index, waitTimeout,
 * or waitFailed with the last error set. A signal restarts poll with the time left until a
 * deadline fixed on the steady clock.
 */
#include "platform/Wait.h"

#include "platform/LastError.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <vector>

namespace platform {

int waitForAny(std::span<const int> fds, int timeoutMs) {
    if (fds.empty()) {
        setLastError(win32::InvalidParameter);
        return waitFailed;
    }
    std::vector<pollfd> polled;
    polled.reserve(fds.size());
    for (const int fd : fds) {
        if (fd < 0) {
            setLastError(win32::InvalidHandle);
            return waitFailed;
        }
        polled.push_back(pollfd{fd, POLLIN, 0});
    }

    using Clock = std::chrono::steady_clock;
    const bool infinite = timeoutMs < 0;
    // The deadline is fixed once, so repeated interruptions cannot stretch the total wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);
    int remaining = timeoutMs;
    for (;;) {
        const int ready = ::poll(polled.data(), static_cast<nfds_t>(polled.size()), infinite ? -1 : remaining);
        if (ready > 0) {
            break;
        }
        if (ready == 0) {
            return waitTimeout;
        }
        if (errno != EINTR) {
            setLastErrorFromErrno(errno);
            return waitFailed;
        }
        // A signal interrupted the wait: go on with what is left of the time-out.
        if (!infinite) {
            // Rounding up gives 1 ms for 0.4 ms left, so the wait does not end early. At 0 or
            // less, poll only checks once and returns.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            remaining = left > 0 ? static_cast<int>(left) : 0;
        }
    }
    // A closed or invalid descriptor fails the whole call, even when another one is ready.
    for (std::size_t i = 0; i < polled.size(); ++i) {
        if ((polled[i].revents & POLLNVAL) != 0) {
            setLastError(win32::InvalidHandle);
            return waitFailed;
        }
    }
    // When several descriptors are ready, the lowest index wins.
    for (std::size_t i = 0; i < polled.size(); ++i) {
        if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            return static_cast<int>(i);
        }
    }
    // Reached only when poll counted a descriptor whose revents hold none of the bits checked
    // above.
    setLastError(win32::GenFailure);
    return waitFailed;
}

} // namespace platform
