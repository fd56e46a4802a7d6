/*
 * Tests the platform layer's Windows-style service control calls against a temporary state
 * directory. With no service installed, queryStatus and startService fail with the Win32 errors
 * the service control manager gives. An installed record queries as Stopped but cannot be started
 * or stopped without a supervisor. The dispatcher refuses every control descriptor that is not a
 * live socket from a supervisor. The text lines of the supervisor channel are checked for round
 * trips and for refusing malformed input.
 */
#include "platform/ServiceControl.h"
#include "StateDirFixture.h"
#include "platform/LastError.h"
#include "platform/ServiceRecords.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace scm = platform::scm;

namespace {

class ServiceControl : public tavro::test::StateDirFixture {
protected:
    void install() {
        // The record alone is enough for queryStatus to report the service as Stopped.
        platform::services::ServiceRecord record;
        record.name = "TavroService";
        record.binaryPath = "/bin/true";
        ASSERT_TRUE(platform::services::write(record));
    }
};

// An empty service entry point, enough for dispatcher calls that are expected to fail.
void noService(uint32_t, char**) {}

uint32_t dispatchError() {
    // The last error is cleared first, so the returned code comes from this call alone.
    platform::setLastError(0);
    EXPECT_FALSE(scm::startServiceCtrlDispatcher("TavroService", &noService));
    return platform::getLastError();
}

} // namespace

TEST_F(ServiceControl, ManagerCallsFailAsTheServiceControlManagerDoes) {
    EXPECT_FALSE(scm::queryStatus("TavroService"));
    EXPECT_EQ(platform::getLastError(), platform::win32::ServiceDoesNotExist);
    EXPECT_FALSE(scm::startService("TavroService"));
    EXPECT_EQ(platform::getLastError(), platform::win32::ServiceDoesNotExist);

    install();
    const auto status = scm::queryStatus("TavroService");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->currentState, platform::services::state::Stopped);
    // Installed, but no supervisor runs for this state directory.
    EXPECT_FALSE(scm::startService("TavroService"));
    EXPECT_EQ(platform::getLastError(), platform::win32::RpcServerUnavailable);
    EXPECT_FALSE(scm::controlService("TavroService", scm::control::Stop));
    EXPECT_EQ(platform::getLastError(), platform::win32::RpcServerUnavailable);

    // Only as root: root may open the manager, while a child dropped to uid 65534 must be refused
    // with AccessDenied. The child reports through its exit status, 0 for the expected refusal,
    // and _exit keeps it from running the parent's exit handlers.
    if (::geteuid() == 0) {
        EXPECT_TRUE(scm::openManager());
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::_exit(::setuid(65534) == 0 && !scm::openManager() &&
                            platform::getLastError() == platform::win32::AccessDenied
                        ? 0
                        : 1);
        }
        int result = 0;
        ::waitpid(pid, &result, 0);
        EXPECT_TRUE(WIFEXITED(result) && WEXITSTATUS(result) == 0);
    }
}

TEST_F(ServiceControl, DispatcherNeedsALiveChannelFromTheSupervisor) {
    ::unsetenv("TAVRO_SCM_CTL_FD");
    EXPECT_EQ(dispatchError(), scm::error::FailedServiceControllerConnect);

    // The values are refused in turn: empty, non-numeric, 1 (standard output rather than a
    // channel), and a number far above any open descriptor.
    for (const char* bad : {"", "x", "1", "99999"}) {
        ::setenv("TAVRO_SCM_CTL_FD", bad, 1);
        EXPECT_EQ(dispatchError(), scm::error::FailedServiceControllerConnect) << bad;
    }
    // A descriptor that is no socket, and a channel whose other end is gone.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ::setenv("TAVRO_SCM_CTL_FD", std::to_string(pipeEnds[0]).c_str(), 1);
    EXPECT_EQ(dispatchError(), scm::error::FailedServiceControllerConnect);
    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, channel), 0);
    ::close(channel[0]);
    ::setenv("TAVRO_SCM_CTL_FD", std::to_string(channel[1]).c_str(), 1);
    EXPECT_EQ(dispatchError(), scm::error::FailedServiceControllerConnect);
    ::close(channel[1]);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    ::unsetenv("TAVRO_SCM_CTL_FD");

    // Outside a dispatcher there is nothing to register with or report to.
    EXPECT_EQ(scm::registerServiceCtrlHandler("TavroService", nullptr), 0u);
    EXPECT_EQ(platform::getLastError(), scm::error::FailedServiceControllerConnect);
    // Handle 1 was returned by no registration, so the status call fails with InvalidHandle.
    EXPECT_FALSE(scm::setServiceStatus(1, {}));
    EXPECT_EQ(platform::getLastError(), platform::win32::InvalidHandle);
}

// A status line is the word "status" and six unsigned numbers in the order of the ServiceStatus
// fields, ending in a line feed. Fewer or more fields, a non-number, another leading word, a
// negative number or an empty line are refused. A control line carries exactly one number.
TEST(ServiceChannel, LinesRoundTripAndMalformedOnesAreRefused) {
    scm::ServiceStatus status;
    status.currentState = 3;
    status.controlsAccepted = 1;
    status.win32ExitCode = 1066;
    status.serviceSpecificExitCode = 1;
    status.checkPoint = 2;
    status.waitHint = 3000;
    const std::string line = scm::formatStatusLine(status);
    EXPECT_EQ(line, "status 3 1 1066 1 2 3000\n");
    const auto parsed = scm::parseStatusLine(line);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->win32ExitCode, 1066u);
    EXPECT_EQ(parsed->checkPoint, 2u);
    for (const char* bad : {"status 3 1 1066 1 2\n", "status 3 1 1066 1 2 3000 7\n", "status x 1 0 0 0 0\n",
                            "state 1 1 0 0 0 0\n", "status -1 1 0 0 0 0\n", ""}) {
        EXPECT_FALSE(scm::parseStatusLine(bad)) << bad;
    }
    EXPECT_EQ(scm::parseControlLine(scm::formatControlLine(1)), 1u);
    EXPECT_FALSE(scm::parseControlLine("control\n"));
    EXPECT_FALSE(scm::parseControlLine("control 1 2\n"));
}
