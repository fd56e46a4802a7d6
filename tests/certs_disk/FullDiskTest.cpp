#include "ErrorText.h"
#include "StoreFixture.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace certs_test;

namespace {

class StoreOnFullDisk : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        // A private mount namespace: the tmpfs disappears with this process whatever happens to it.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            GTEST_SKIP() << "cannot make a mount namespace: " << std::strerror(errno);
        }
        m_profile = stateDir() / "systemprofile";
        std::filesystem::create_directories(m_profile);
        if (::mount("tmpfs", m_profile.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        }
        m_mounted = true;
    }

    void TearDown() override {
        if (m_mounted) {
            ::umount2(m_profile.c_str(), MNT_DETACH);
        }
        StoreFixture::TearDown();
    }

    // Writes until the file system has no block left.
    void fill() const {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const std::string chunk(4096, 'x');
        for (size_t size = chunk.size(); size > 0; size /= 2) {
            while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
            }
        }
        ::close(fd);
    }

    std::filesystem::path filler() const { return m_profile / "filler"; }

private:
    std::filesystem::path m_profile;
    bool m_mounted = false;
};

TEST_F(StoreOnFullDisk, FailedSaveLeavesTheOldFileIntact) {
    auto store = makeStore();
    ASSERT_EQ(store.readOrCreate(""), 3);
    const std::string before = readFile(currentFile());
    const std::string temporary = currentFile().string() + ".tmp";

    fill();
    const std::string error = errorOf([&] { store.setDefaultDn("CN=" + std::string(60, 'n'), true); });
    EXPECT_EQ(error,
              "Failed to write data to " + temporary + ": Win Error = 112: There is not enough space on the disk.\r\n");
    EXPECT_EQ(readFile(currentFile()), before);
    EXPECT_EQ(fileMode(currentFile()), 0400U);
    EXPECT_FALSE(std::filesystem::exists(temporary));

    // With room again the next save goes through.
    std::filesystem::remove(filler());
    store.setState(State::Manual, true);
    EXPECT_EQ(currentRecord().value("dn").toString().toStdString(), "CN=" + std::string(60, 'n'));
    EXPECT_EQ(currentRecord().value("state").toString(), "manual");
}

} // namespace
