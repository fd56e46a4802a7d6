#include "StateDirFixture.h"
#include "platform/EventLog.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t nobody = 65534;

class EventLogWriters : public tavro::test::StateDirFixture {
protected:
    void SetUp() override {
        StateDirFixture::SetUp();
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to act as another user";
        }
        // The state directory must be reachable for the other user.
        ::chmod(stateDir().c_str(), 0755);
    }

    // Writes one record as the user in a child process; whether the write succeeded.
    static bool writeAs(uid_t uid, const std::string& data) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
                ::_exit(2);
            }
            ::_exit(platform::eventlog::write("Application",
                                              {"TavroClient", 1000, platform::eventlog::Level::Information, data})
                        ? 0
                        : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    static std::string read(const std::filesystem::path& file) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

} // namespace

TEST_F(EventLogWriters, EachNonRootWriterKeepsItsOwnFileBesideRootsChannel) {
    ASSERT_TRUE(writeAs(0, "from root"));
    const auto folder = platform::eventlog::writerFolder("Application");
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 01733u);

    ASSERT_TRUE(writeAs(nobody, "from nobody"));
    const auto own = platform::eventlog::writerFile("Application", nobody);
    ASSERT_EQ(::lstat(own.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, nobody);
    EXPECT_NE(read(own).find("from nobody"), std::string::npos);
    EXPECT_EQ(read(platform::eventlog::channelFile("Application")).find("from nobody"), std::string::npos);
}

TEST_F(EventLogWriters, AFileOrLinkPlantedUnderTheWritersNameIsRefused) {
    ASSERT_TRUE(writeAs(0, "from root"));
    const auto own = platform::eventlog::writerFile("Application", nobody);

    std::ofstream(own) << "planted\n";
    ::chmod(own.c_str(), 0666); // someone else's file, even a writable one, is not the writer's
    EXPECT_FALSE(writeAs(nobody, "leak"));
    EXPECT_EQ(read(own), "planted\n");

    ::unlink(own.c_str());
    const auto target = stateDir() / "target";
    std::ofstream(target) << "";
    ::chmod(target.c_str(), 0666);
    ASSERT_EQ(::symlink(target.c_str(), own.c_str()), 0);
    EXPECT_FALSE(writeAs(nobody, "leak"));
    EXPECT_EQ(read(target), "");
}

TEST_F(EventLogWriters, WithoutRootsFolderANonRootWriterWritesNothing) {
    EXPECT_FALSE(writeAs(nobody, "early"));
    EXPECT_FALSE(std::filesystem::exists(platform::eventlog::channelFile("Application")));
}
