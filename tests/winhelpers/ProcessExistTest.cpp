/*
 * Checks that os_specific::isProcessExist finds a running process by the exact file name it was
 * executed from, given as a narrow or a wide string. The test copies the system sleep program
 * under a name made unique by this test's pid and starts it through ChildProcess. It polls until
 * that name is reported, then checks that a case change or a shortened name is not matched. Once
 * the child has been killed and reaped, the name must no longer be reported.
 */
#include "OsSpecific.h"

#include <QTemporaryDir>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Started with fork and exec (QProcess's vfork-style start confuses ThreadSanitizer); ended by its pid.
class ChildProcess {
public:
    // In the child, exec replaces the copied program with itself and argument 30, the number of
    // seconds sleep waits. If exec fails, _exit(127) ends the child without running the parent's
    // destructors or the rest of the test.
    explicit ChildProcess(const std::string& program) {
        pid = ::fork();
        if (pid == 0) {
            const char* argv[] = {program.c_str(), "30", nullptr};
            ::execv(program.c_str(), const_cast<char* const*>(argv));
            ::_exit(127);
        }
    }
    ~ChildProcess() { stop(); }
    // Kills the child and reaps it, so no zombie entry keeps the name visible. Setting pid to -1
    // afterwards makes the destructor's later call do nothing.
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    pid_t pid = -1;
};

TEST(ProcessExist, FollowsARealProcessByItsExactFileName) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string name = "TavroProbe" + std::to_string(::getpid());
    const auto program = std::filesystem::path(dir.path().toStdString()) / name;
    std::filesystem::copy_file("/bin/sleep", program);

    EXPECT_FALSE(os_specific::isProcessExist(std::string_view(name)));
    ChildProcess child(program.string());
    ASSERT_GT(child.pid, 0);
    // The name is the executed file's from the moment exec has happened.
    bool seen = false;
    // Polls up to 500 times with 10 ms pauses, about five seconds in all, because fork returns
    // before the child has exec'd and taken the copied file's name.
    for (int i = 0; i < 500 && !seen; ++i) {
        seen = os_specific::isProcessExist(std::string_view(name));
        if (!seen) {
            ::usleep(10000);
        }
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(os_specific::isProcessExist(std::wstring_view(std::wstring(name.begin(), name.end()))));
    // Whole name, exact letter case.
    std::string upper = name;
    // Index 1 of the prefix is a lowercase letter, so this changes only its case.
    upper[1] = 'A';
    EXPECT_FALSE(os_specific::isProcessExist(std::string_view(upper)));
    EXPECT_FALSE(os_specific::isProcessExist(std::string_view(name.substr(0, name.size() - 1))));
    child.stop();
    EXPECT_FALSE(os_specific::isProcessExist(std::string_view(name)));
}

} // namespace
