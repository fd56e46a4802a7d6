/*
 * Tests the error-code wrappers WindowsErrorCode, UnixErrorCode and OsslErrorCode, the per-thread
 * last error, and tavro::Exception. setLastErrorFromErrno maps an errno to a Win32 number and
 * stores it as the thread's last error. A default-constructed WindowsErrorCode then reads that
 * value. Exception formats its message fmt-style, drops any arguments that have no placeholder,
 * keeps a stack trace, and is rethrown as the same object.
 */
#include "Exception.h"
#include "platform/LastError.h"
#include "platform/ServiceControl.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <thread>
#include <unistd.h>
#include <vector>

TEST(ErrorCodes, WindowsErrorCodeTexts) {
    // Code 0 reads "No Error" with no trailing CRLF, an unknown code gets a fallback text, and
    // system texts end in "\r\n".
    EXPECT_EQ(WindowsErrorCode(0).to_string(), "Win Error = 0: No Error");
    EXPECT_EQ(WindowsErrorCode(5).to_string(), "Win Error = 5: Access is denied.\r\n");
    EXPECT_EQ(WindowsErrorCode(424242).to_string(), "Win Error = 424242: Failed to call FormatMessageA");
}

// A service program started by hand reads why its dispatcher failed, and so does every other error of the
// service controller.
TEST(ErrorCodes, ServiceControllerErrorsHaveTheirTexts) {
    namespace error = platform::scm::error;
    EXPECT_EQ(WindowsErrorCode(error::FailedServiceControllerConnect).to_string(),
              "Win Error = 1063: The service process could not connect to the service controller.\r\n");
    // systemErrorMessage is tested as a boolean: true means a text exists for the code.
    for (const uint32_t code : {error::InvalidServiceControl, error::ServiceRequestTimeout, error::AlreadyRunning,
                                error::ServiceSpecificError, uint32_t{1067} /* a service that ended unseen */}) {
        EXPECT_TRUE(platform::systemErrorMessage(code)) << code;
    }
}

TEST(ErrorCodes, ExceptionFromRealErrnoFailure) {
    ASSERT_EQ(::open("/nonexistent/file", O_RDONLY), -1);
    // errno is read right after the failing open, before another call can change it.
    platform::setLastErrorFromErrno(errno);
    const tavro::Exception e("Failed to call CreateFileA. {}", WindowsErrorCode());
    EXPECT_STREQ(e.what(), "Failed to call CreateFileA. Win Error = 2: The system cannot find the file specified.\r\n");

    // UnixErrorCode reads errno directly, so the failure is repeated to set errno again.
    ASSERT_EQ(::open("/nonexistent/file", O_RDONLY), -1);
    const tavro::Exception u("Read failed. {}", UnixErrorCode());
    EXPECT_STREQ(u.what(), "Read failed. errno = 2: No such file or directory");
}

TEST(ErrorCodes, ErrnoMapsToWin32Numbers) {
    // Several errno values share one number; for example, EACCES, EPERM, EISDIR and ELOOP all map
    // to 5.
    const std::vector<std::pair<int, uint32_t>> cases = {
        {0, 0},
        {ENOENT, 2},
        {ENOTDIR, 3},
        {EACCES, 5},
        {EPERM, 5},
        {EBADF, 6},
        {ENOMEM, 8},
        {EINVAL, 87},
        {EEXIST, 183},
        {ETIMEDOUT, 1460},
        // File-system errors that are no device failure.
        {EISDIR, 5},
        {ELOOP, 5},
        {EMFILE, 4},
        {EDQUOT, 112},
        {ENAMETOOLONG, 206},
    };
    for (const auto& [error, code] : cases) {
        EXPECT_EQ(platform::setLastErrorFromErrno(error), code) << error;
        EXPECT_EQ(platform::getLastError(), code) << error;
        EXPECT_TRUE(platform::systemErrorMessage(code)) << code;
    }
}

TEST(ErrorCodes, FormatSpecificationsApplyToTheText) {
    // Precision truncates the rendered text: ".12" keeps "Win Error = ". The 23-character text is
    // padded with two '*' to reach width 25.
    EXPECT_EQ(fmt::format("{:.12}|", WindowsErrorCode(0)), "Win Error = |");
    EXPECT_EQ(fmt::format("{:*>25}", WindowsErrorCode(0)), "**Win Error = 0: No Error");
    // "SSL Error Code = 0x0000002a" is exactly 27 characters, so nothing is cut here.
    EXPECT_EQ(fmt::format("{:.27}", OsslErrorCode(0x2a)), "SSL Error Code = 0x0000002a");
    EXPECT_EQ(fmt::format("[{:<16}]", UnixErrorCode(0)).substr(0, 13), "[errno = 0: S");
}

TEST(ErrorCodes, OsslErrorCodeFromRealFailureClearsQueue) {
    // Asking for an unknown digest leaves a real error in the thread's queue.
    EXPECT_EQ(EVP_MD_fetch(nullptr, "NO-SUCH-DIGEST", nullptr), nullptr);
    // Construction takes the error from OpenSSL's queue and empties it, as the peek below checks.
    const OsslErrorCode code;
    EXPECT_NE(code.code(), 0u);
    EXPECT_EQ(ERR_peek_error(), 0u);
    const std::string text = code.to_string();
    EXPECT_EQ(text.rfind("SSL Error Code = 0x", 0), 0u) << text;
    // The prefix "SSL Error Code = " is 17 characters, so the next 10 are "0x" plus eight hex
    // digits.
    EXPECT_EQ(text.substr(17, 10), fmt::format("{:#010x}", code.code()));
    EXPECT_EQ(OsslErrorCode(0x1).to_string().substr(0, 27), "SSL Error Code = 0x00000001");
}

TEST(ErrorCodes, LastErrorIsPerThread) {
    platform::setLastError(5);
    std::thread([] {
        // A new thread starts with 0, and its own setting of 87 does not reach this thread.
        EXPECT_EQ(platform::getLastError(), 0u);
        platform::setLastError(87);
    }).join();
    EXPECT_EQ(platform::getLastError(), 5u);
}

// External linkage: the trace names exported functions (the programs link with -rdynamic).
namespace tracetest {
[[noreturn]] __attribute__((noinline)) void throwingFunctionForTrace() {
    // Only the first of the two arguments fills the single placeholder, giving "boom 1".
    throw tavro::Exception("boom {}", 1, 2);
}
} // namespace tracetest

TEST(Exception, MessageStackTraceAndRethrow) {
    std::exception_ptr stored;
    try {
        tracetest::throwingFunctionForTrace();
    } catch (...) {
        stored = std::current_exception();
    }
    try {
        std::rethrow_exception(stored);
    } catch (const tavro::Exception& e) {
        EXPECT_STREQ(e.what(), "boom 1");
        EXPECT_NE(e.stackTrace.find("throwingFunctionForTrace"), std::string::npos) << e.stackTrace;
        try {
            std::rethrow_exception(stored);
        } catch (const std::runtime_error& again) {
            // The same address shows that both rethrows yield the stored object.
            EXPECT_EQ(&again, &e);
        }
    }
}

TEST(Exception, ExtraArgumentsDoNotAppear) {
    EXPECT_STREQ(tavro::Exception("No placeholder", WindowsErrorCode(5)).what(), "No placeholder");
}

TEST(Exception, FormatsPathsUnquoted) {
    const tavro::Exception e("File expected: {}", std::filesystem::path("/tmp/a b"));
    EXPECT_STREQ(e.what(), "File expected: /tmp/a b");
}
