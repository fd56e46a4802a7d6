/*
 * Tests platform::Event and waitForAny over file descriptors. A set event stays readable.
 * waitForAny gives the lowest index among ready descriptors, waitTimeout when the time runs out,
 * and waitFailed with the last error set for bad input. A moved-from event refuses to be set.
 */
#include "platform/Event.h"
#include "platform/LastError.h"
#include "platform/Wait.h"

#include <array>
#include <chrono>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utility>

namespace {

// Owns both ends of a pipe. closeWrite sets the write end to -1 so the destructor does not close
// it again.
struct Pipe {
    Pipe() { EXPECT_EQ(::pipe(fds.data()), 0); }
    ~Pipe() {
        closeWrite();
        ::close(fds[0]);
    }
    void closeWrite() {
        if (fds[1] >= 0) {
            ::close(std::exchange(fds[1], -1));
        }
    }
    int readFd() const { return fds[0]; }
    std::array<int, 2> fds{-1, -1};
};

} // namespace

TEST(EventWait, EventStaysSignalledOnceSet) {
    platform::Event event;
    ASSERT_TRUE(event.valid());
    const std::array fds{event.fd()};
    // A timeout of 0 only polls: an event that was never set gives waitTimeout at once.
    EXPECT_EQ(platform::waitForAny(fds, 0), platform::waitTimeout);
    ASSERT_TRUE(event.set());
    // Setting twice still succeeds, and the event stays signalled. Both later waits, with timeouts
    // 0 and -1, report index 0.
    ASSERT_TRUE(event.set());
    EXPECT_EQ(platform::waitForAny(fds, 0), 0);
    EXPECT_EQ(platform::waitForAny(fds, -1), 0);
}

TEST(EventWait, ReturnsFirstReadableDescriptor) {
    platform::Event first;
    platform::Event second;
    Pipe pipe;
    const std::array fds{first.fd(), second.fd(), pipe.readFd()};

    pipe.closeWrite(); // end of file: a read would not block
    // Only the pipe is ready, giving index 2. After second is set the result is 1, although the
    // pipe is still ready, and after first it is 0: the lowest ready index wins.
    EXPECT_EQ(platform::waitForAny(fds, 1000), 2);
    ASSERT_TRUE(second.set());
    EXPECT_EQ(platform::waitForAny(fds, 1000), 1);
    ASSERT_TRUE(first.set());
    EXPECT_EQ(platform::waitForAny(fds, 1000), 0);
}

TEST(EventWait, TimesOut) {
    platform::Event event;
    const std::array fds{event.fd()};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::waitForAny(fds, 30), platform::waitTimeout);
    // Checks that the wait took at least about its 30 ms timeout, allowing 1 ms of slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
}

TEST(EventWait, FailuresSetTheLastError) {
    // The descriptor of an event already destroyed is expected to fail like -1, with
    // InvalidHandle.
    int closedFd = -1;
    {
        platform::Event event;
        closedFd = event.fd();
    }
    struct Case {
        std::vector<int> fds;
        uint32_t error;
    };
    const std::vector<Case> cases = {
        {{}, platform::win32::InvalidParameter},
        {{-1}, platform::win32::InvalidHandle},
        {{closedFd}, platform::win32::InvalidHandle},
    };
    for (const auto& c : cases) {
        // Reset before each case so the check sees an error set by this call, not one left from
        // before.
        platform::setLastError(0);
        EXPECT_EQ(platform::waitForAny(c.fds, 0), platform::waitFailed);
        EXPECT_EQ(platform::getLastError(), c.error);
    }
}

TEST(EventWait, MovedEventLeavesAnInvalidOne) {
    platform::Event event;
    const int fd = event.fd();
    platform::Event moved(std::move(event));
    EXPECT_EQ(moved.fd(), fd);
    // After the move the source is invalid: set fails with InvalidHandle, yet close still returns
    // true.
    EXPECT_FALSE(event.valid()); // NOLINT(bugprone-use-after-move): the moved-from state is what is tested
    EXPECT_FALSE(event.set());
    EXPECT_EQ(platform::getLastError(), platform::win32::InvalidHandle);
    EXPECT_TRUE(event.close());

    platform::Event target;
    // Move assignment carries the descriptor over as well, and the moved event can still be set
    // and waited on.
    target = std::move(moved);
    EXPECT_EQ(target.fd(), fd);
    ASSERT_TRUE(target.set());
    EXPECT_EQ(platform::waitForAny(std::array{target.fd()}, 0), 0);
}
