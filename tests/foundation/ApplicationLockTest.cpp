/*
 * Tests ApplicationLock: one holder per session within a process, exclusion across processes that
 * ends when the holder is killed, and refusal when the session folder can be entered by others.
 * The fixture points XDG_RUNTIME_DIR at a fresh temporary directory, sets TAVRO_SESSION_ID to "1"
 * and restores both afterwards. lockError() builds a lock and destroys it at once, returning the
 * tavro::Exception text, or an empty string if the lock was taken.
 */
#include "ApplicationLock.h"
#include "Exception.h"
#include "platform/RuntimeDir.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>

namespace {

// Gives each test its own runtime base and session.
class ApplicationLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_oldRuntime = qgetenv("XDG_RUNTIME_DIR");
        m_oldSession = qgetenv("TAVRO_SESSION_ID");
        qputenv("XDG_RUNTIME_DIR", m_dir.path().toLocal8Bit());
        qputenv("TAVRO_SESSION_ID", "1");
    }
    void TearDown() override {
        qputenv("XDG_RUNTIME_DIR", m_oldRuntime);
        qputenv("TAVRO_SESSION_ID", m_oldSession);
    }

    static std::string lockError() {
        try {
            ApplicationLock lock;
        } catch (const tavro::Exception& e) {
            return e.what();
        }
        return {};
    }

    QTemporaryDir m_dir;

private:
    QByteArray m_oldRuntime;
    QByteArray m_oldSession;
};

constexpr const char* alreadyRunning = "The application instance is already running";

} // namespace

TEST_F(ApplicationLockTest, OneHolderPerSessionInProcess) {
    // Built in place so that reset() can release the lock partway through the test.
    std::optional<ApplicationLock> first(std::in_place);
    EXPECT_EQ(lockError(), alreadyRunning);
    EXPECT_EQ(lockError(), alreadyRunning); // a refused attempt leaves the holder's lock alone

    // A lock for another session id is independent of the one held for session 1.
    qputenv("TAVRO_SESSION_ID", "2");
    EXPECT_EQ(lockError(), "");
    qputenv("TAVRO_SESSION_ID", "1");

    first.reset();
    EXPECT_EQ(lockError(), "");

    struct stat info {};
    ASSERT_EQ(::stat(platform::sessionRuntimeDirectory().c_str(), &info), 0);
    // After locking, the session directory has mode 0700.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(ApplicationLockTest, AcrossProcessesAndAfterTheHolderIsKilled) {
    QProcess holder;
    // The helper prints "locked" once it holds the lock; a second instance exits with code 1 and
    // writes the refusal to stderr.
    holder.start(TAVRO_LOCK_HOLDER, {});
    ASSERT_TRUE(holder.waitForReadyRead(10000));
    ASSERT_EQ(holder.readLine(), "locked\n");

    QProcess second;
    second.start(TAVRO_LOCK_HOLDER, {});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_EQ(second.readAllStandardError(), QByteArray(alreadyRunning) + "\n");
    EXPECT_EQ(lockError(), alreadyRunning);

    holder.kill(); // no destructor runs: the kernel drops the lock with the process
    ASSERT_TRUE(holder.waitForFinished(10000));
    EXPECT_EQ(lockError(), "");
}

TEST_F(ApplicationLockTest, RefusesASessionFolderOthersCanEnter) {
    const auto dir = platform::sessionRuntimeDirectory();
    ASSERT_FALSE(dir.empty());
    // Widening the folder to 0755 makes the next lock fail with the access-denied text.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    EXPECT_EQ(lockError(), "Error creating mutex. Win Error = 5: Access is denied.\r\n");
}
