#include "platform/PeerFiles.h"
#include "HeldFuseMount.h"
#include "SystemFixtures.h"
#include "platform/LogLine.h"
#include "platform/PeerChild.h"

#include <QString>
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <grp.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;
using platform::PeerFileStatus;
using tavro::test::runCommand;
using tavro::test::TestUser;

namespace {

// A group made with groupadd, the user added to it as a supplementary group; removed with groupdel.
class TestGroup {
public:
    TestGroup(const std::string& name, const std::string& member) : m_name(name) {
        if (runCommand("groupadd", {QString::fromStdString(name)}).exitCode != 0) {
            return;
        }
        m_made = true;
        m_ok =
            runCommand("usermod", {"-aG", QString::fromStdString(name), QString::fromStdString(member)}).exitCode == 0;
    }
    ~TestGroup() {
        if (m_made) {
            runCommand("groupdel", {QString::fromStdString(m_name)});
        }
    }
    bool valid() const { return m_ok; }
    gid_t gid() const {
        const auto result = runCommand("getent", {"group", QString::fromStdString(m_name)});
        return static_cast<gid_t>(QString::fromUtf8(result.out).section(':', 2, 2).toUInt());
    }

private:
    std::string m_name;
    bool m_made = false;
    bool m_ok = false;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A stream that gives some bytes and then fails, as a broken source would.
class FailingBuffer : public std::streambuf {
public:
    explicit FailingBuffer(size_t good) : m_left(good) {}

protected:
    int_type underflow() override {
        if (m_left == 0) {
            throw std::runtime_error("source broke");
        }
        const size_t n = std::min(m_left, m_block.size());
        m_left -= n;
        setg(m_block.data(), m_block.data(), m_block.data() + n);
        return traits_type::to_int_type(m_block[0]);
    }

private:
    size_t m_left;
    std::array<char, 4096> m_block{};
};

// The processes this one started that act with the uid as their effective uid.
std::vector<pid_t> childrenActingAs(uid_t uid) {
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream status(entry.path() / "status");
        long parent = -1;
        long real = -1;
        long effective = -1;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("PPid:", 0) == 0) {
                parent = std::stol(line.substr(5));
            } else if (line.rfind("Uid:", 0) == 0) {
                std::istringstream(line.substr(4)) >> real >> effective;
            }
        }
        if (parent == ::getpid() && effective == static_cast<long>(uid)) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

// A source that gives `before` bytes, then does something to the child acting for the peer (waiting for it to
// have taken the peer's uid), then gives `after` more bytes and ends.
class ActingBuffer : public std::streambuf {
public:
    ActingBuffer(size_t before, size_t after, uid_t uid, std::function<void(pid_t)> act)
        : m_before(before), m_after(after), m_uid(uid), m_act(std::move(act)) {}

    pid_t child() const { return m_child; }

protected:
    int_type underflow() override {
        if (m_before == 0 && !m_looked) {
            m_looked = true;
            for (int i = 0; i < 5000 && m_child == 0; ++i) {
                const auto children = childrenActingAs(m_uid);
                if (children.empty()) {
                    ::usleep(1000);
                } else {
                    m_child = children.front();
                }
            }
            if (m_child != 0) {
                m_act(m_child);
            }
        }
        size_t& left = m_before > 0 ? m_before : m_after;
        if (left == 0) {
            return traits_type::eof();
        }
        const size_t n = std::min(left, m_block.size());
        left -= n;
        setg(m_block.data(), m_block.data(), m_block.data() + n);
        return traits_type::to_int_type(m_block[0]);
    }

private:
    size_t m_before;
    size_t m_after;
    uid_t m_uid;
    std::function<void(pid_t)> m_act;
    bool m_looked = false;
    pid_t m_child = 0;
    std::array<char, 4096> m_block{};
};

// The platform's warnings while a test runs.
struct Warnings {
    static std::vector<std::string> taken() {
        std::lock_guard lock(mutex());
        return std::exchange(lines(), {});
    }
    static void record(std::string_view, platform::LogSeverity, std::string_view text) {
        std::lock_guard lock(mutex());
        lines().emplace_back(text);
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
};

size_t countContaining(const std::vector<std::string>& lines, const std::string& fragment) {
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(fragment) != std::string::npos; }));
}

// A process's state letter from /proc ("D" waiting in the kernel, "Z" ended but not reaped); empty when gone.
std::string processState(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("State:", 0) == 0) {
            return line.substr(line.find_first_not_of(" \t", 6), 1);
        }
    }
    return {};
}

// Runs the body in a child process with the user's ids; its exit code.
int runAs(const TestUser& user, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid()) != 0 || ::setuid(user.uid()) != 0) {
            ::_exit(126);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PeerFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "needs root to make a user";
        ASSERT_TRUE(m_user.valid());
        m_peer = {::getpid(), m_user.uid(), m_user.gid()};
        m_base = fs::temp_directory_path() / ("tavro-peerfiles-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_base);
        fs::permissions(m_base, fs::perms(0755));
        m_own = m_base / "own";
        fs::create_directory(m_own);
        fs::permissions(m_own, fs::perms(0700));
        ASSERT_EQ(::chown(m_own.c_str(), m_user.uid(), m_user.gid()), 0);
        m_rootOnly = m_base / "root-only";
        fs::create_directory(m_rootOnly);
        fs::permissions(m_rootOnly, fs::perms(0755));
    }
    void TearDown() override {
        platform::setLogLineSink(nullptr);
        platform::setPeerFilesUseAnonymousFiles(true);
        platform::PeerChild::setTimeout(platform::PeerChild::defaultTimeout);
        ::umount2((m_base / "full").c_str(), MNT_DETACH);
        std::error_code ignored;
        fs::remove_all(m_base, ignored);
    }

    TestUser m_user;
    platform::PeerCredentials m_peer;
    fs::path m_base;
    fs::path m_own;
    fs::path m_rootOnly;
};

TEST_F(PeerFilesTest, DirectoryCheckFollowsThePeersRights) {
    std::ofstream(m_base / "a-file") << "x";
    fs::create_directory_symlink(m_rootOnly, m_base / "link-to-root-only");
    fs::create_directory_symlink(m_own, m_base / "link-to-own");
    const struct {
        fs::path directory;
        PeerFileStatus expected;
    } cases[] = {
        {m_own, PeerFileStatus::Done},
        {m_base / "link-to-own", PeerFileStatus::Done},
        {m_rootOnly, PeerFileStatus::NotWritable},
        {m_base / "link-to-root-only", PeerFileStatus::NotWritable},
        {m_base / "missing", PeerFileStatus::NotWritable},
        {m_base / "a-file", PeerFileStatus::NotWritable},
        {fs::path("relative/dir"), PeerFileStatus::NotWritable},
        {fs::path("/proc/1/root"), PeerFileStatus::NotWritable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::checkPeerWritableDirectory(m_peer, c.directory).status, c.expected) << c.directory;
    }
    // Root itself may write the root-only folder: the child really takes the peer's ids.
    EXPECT_TRUE(platform::checkPeerWritableDirectory({::getpid(), 0, 0}, m_rootOnly).ok());
    EXPECT_EQ(entries(m_rootOnly), std::vector<std::string>{});
}

TEST_F(PeerFilesTest, SupplementaryGroupGivesTheRight) {
    const std::string groupName = "tvpg" + std::to_string(::getpid() % 100000);
    TestGroup group(groupName, m_user.name());
    ASSERT_TRUE(group.valid());
    const auto shared = m_base / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), 0, group.gid()), 0);
    fs::permissions(shared, fs::perms(0770));

    EXPECT_TRUE(platform::checkPeerWritableDirectory(m_peer, shared).ok());
    const auto written = platform::writePeerFile(m_peer, shared, "report.txt", 0444, "hello");
    ASSERT_TRUE(written.ok()) << written.error;
    struct stat st {};
    ASSERT_EQ(::stat((shared / "report.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, m_user.uid());
}

TEST_F(PeerFilesTest, NewFileIsThePeersCompleteAndReadOnly) {
    std::string big(1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 31 % 251);
    }
    std::istringstream stream(big);
    ::umask(0077); // the mode given holds whatever the service's mask
    const auto result = platform::writePeerFile(m_peer, m_own, "archive.zip", 0444, stream);
    ASSERT_TRUE(result.ok()) << result.error;
    const auto path = m_own / "archive.zip";
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(st.st_uid, m_user.uid());
    EXPECT_EQ(st.st_gid, m_user.gid());
    EXPECT_EQ(readFile(path), big);
    EXPECT_EQ(entries(m_own), std::vector<std::string>{"archive.zip"});

    const auto empty = platform::writePeerFile(m_peer, m_own, "empty", 0600, std::string_view{});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(fs::file_size(m_own / "empty"), 0u);
}

// File systems without anonymous files: a hidden name while writing, then a rename that replaces nothing.
TEST_F(PeerFilesTest, HiddenNameWayGivesTheSameFilesAndLeavesNothingOnFailure) {
    platform::setPeerFilesUseAnonymousFiles(false);
    const std::string bytes(300 * 1024, 'h');
    ASSERT_TRUE(platform::writePeerFile(m_peer, m_own, "report.zip", 0444, bytes).ok());
    struct stat st {};
    ASSERT_EQ(::lstat((m_own / "report.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, m_user.uid());
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(readFile(m_own / "report.zip"), bytes);

    ASSERT_EQ(::symlink("/etc/passwd", (m_own / "planted").c_str()), 0);
    EXPECT_EQ(platform::writePeerFile(m_peer, m_own, "planted", 0444, "x").status, PeerFileStatus::NameTaken);
    FailingBuffer broken(100 * 1024);
    std::istream stream(&broken);
    EXPECT_EQ(platform::writePeerFile(m_peer, m_own, "partial", 0444, stream).status, PeerFileStatus::Failed);
    EXPECT_EQ(entries(m_own), (std::vector<std::string>{"planted", "report.zip"}));
}

TEST_F(PeerFilesTest, TakenNameIsReportedAndLeftAlone) {
    const auto target = m_rootOnly / "secret";
    std::ofstream(target) << "root's";
    std::ofstream(m_own / "existing") << "mine";
    ASSERT_EQ(::symlink(target.c_str(), (m_own / "planted").c_str()), 0);
    ASSERT_EQ(::symlink((m_base / "nowhere").c_str(), (m_own / "dangling").c_str()), 0);

    for (const char* name : {"existing", "planted", "dangling"}) {
        const auto result = platform::writePeerFile(m_peer, m_own, name, 0444, "new bytes");
        EXPECT_EQ(result.status, PeerFileStatus::NameTaken) << name;
    }
    // Also as root: nothing is replaced and no link is followed, whoever asks.
    EXPECT_EQ(platform::writePeerFile({::getpid(), 0, 0}, m_own, "planted", 0444, "x").status,
              PeerFileStatus::NameTaken);
    EXPECT_EQ(readFile(target), "root's");
    EXPECT_EQ(readFile(m_own / "existing"), "mine");
    EXPECT_FALSE(fs::exists(m_base / "nowhere"));
    EXPECT_EQ(entries(m_own), (std::vector<std::string>{"dangling", "existing", "planted"}));
}

// The look before a write: the folder as the peer sees it, then whether anything has the name; nothing is made.
TEST_F(PeerFilesTest, NameCheckTellsAFreeNameFromATakenOneAndMakesNothing) {
    std::ofstream(m_own / "existing") << "mine";
    fs::create_directory(m_own / "folder");
    ASSERT_EQ(::symlink((m_rootOnly / "secret").c_str(), (m_own / "planted").c_str()), 0);
    const struct {
        fs::path directory;
        std::string name;
        PeerFileStatus expected;
    } cases[] = {
        {m_own, "free.zip", PeerFileStatus::Done},
        {m_own, "existing", PeerFileStatus::NameTaken},
        {m_own, "folder", PeerFileStatus::NameTaken},
        {m_own, "planted", PeerFileStatus::NameTaken}, // a dangling link is no free name
        {m_rootOnly, "free.zip", PeerFileStatus::NotWritable},
        {m_base / "missing", "free.zip", PeerFileStatus::NotWritable},
        {fs::path("relative"), "free.zip", PeerFileStatus::NotWritable},
        {m_own, "a/b", PeerFileStatus::Failed},
        {m_own, "..", PeerFileStatus::Failed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::checkPeerNewFileName(m_peer, c.directory, c.name).status, c.expected)
            << c.directory << " " << c.name;
    }
    EXPECT_EQ(entries(m_own), (std::vector<std::string>{"existing", "folder", "planted"}));
    EXPECT_EQ(entries(m_rootOnly), std::vector<std::string>{});
}

TEST_F(PeerFilesTest, FailuresLeaveNothingBehind) {
    // A folder the peer may not write.
    EXPECT_EQ(platform::writePeerFile(m_peer, m_rootOnly, "a", 0444, "x").status, PeerFileStatus::NotWritable);
    EXPECT_EQ(entries(m_rootOnly), std::vector<std::string>{});

    // Names that are not one component.
    for (const char* name : {"", ".", "..", "sub/name"}) {
        EXPECT_EQ(platform::writePeerFile(m_peer, m_own, name, 0444, "x").status, PeerFileStatus::Failed) << name;
    }

    // A source that breaks midway.
    FailingBuffer broken(300 * 1024);
    std::istream stream(&broken);
    stream.exceptions(std::ios::goodbit);
    EXPECT_EQ(platform::writePeerFile(m_peer, m_own, "partial", 0444, stream).status, PeerFileStatus::Failed);

    // A full disk: a 64 KiB file system and a megabyte.
    const auto full = m_base / "full";
    fs::create_directory(full);
    ASSERT_EQ(::mount("tavro-peerfiles", full.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0);
    ASSERT_EQ(::chown(full.c_str(), m_user.uid(), m_user.gid()), 0);
    const auto result = platform::writePeerFile(m_peer, full, "big", 0444, std::string(1024 * 1024, 'z'));
    EXPECT_EQ(result.status, PeerFileStatus::Failed);
    EXPECT_EQ(result.error, ENOSPC);
    EXPECT_EQ(entries(full), std::vector<std::string>{});

    EXPECT_EQ(entries(m_own), std::vector<std::string>{});
}

// The peer cannot signal the child that acts for it: its real and saved uid are root's.
TEST_F(PeerFilesTest, ThePeerCannotStopItsChild) {
    int peerKill = -1;
    ActingBuffer source(64 * 1024, 64 * 1024, m_user.uid(), [&](pid_t child) {
        peerKill = runAs(m_user, [child] { return ::kill(child, SIGSTOP) == 0 ? 0 : errno; });
    });
    std::istream stream(&source);
    const auto result = platform::writePeerFile(m_peer, m_own, "report.zip", 0444, stream);
    ASSERT_NE(source.child(), 0);
    EXPECT_EQ(peerKill, EPERM);
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(fs::file_size(m_own / "report.zip"), 128u * 1024);
}

// A child held still (as a file system the peer serves could hold it) is killed at the deadline and reaped; the
// call fails at once and leaves nothing, whether bytes were waiting for the child or only its report was.
TEST_F(PeerFilesTest, ChildHeldPastTheDeadlineIsKilledAndTheCallFails) {
    using namespace std::chrono;
    const auto timeout = milliseconds(500);
    platform::PeerChild::setTimeout(timeout);
    const struct {
        const char* what;
        size_t after;
        bool anonymous;
    } cases[] = {
        {"bytes waiting", 8 * 1024 * 1024, true},
        {"report awaited", 0, true},
        {"bytes waiting, hidden name", 8 * 1024 * 1024, false},
        {"report awaited, hidden name", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::setPeerFilesUseAnonymousFiles(c.anonymous);
        ActingBuffer source(64 * 1024, c.after, m_user.uid(), [](pid_t child) { ::kill(child, SIGSTOP); });
        std::istream stream(&source);
        const auto start = steady_clock::now();
        const auto result = platform::writePeerFile(m_peer, m_own, "held.zip", 0444, stream);
        const auto took = steady_clock::now() - start;
        ASSERT_NE(source.child(), 0);
        EXPECT_EQ(result.status, PeerFileStatus::Failed);
        EXPECT_EQ(result.error, ETIMEDOUT);
        EXPECT_GE(took, timeout);
        EXPECT_LT(took, timeout + seconds(5));
        // Reaped: no such process any more, not even a zombie.
        EXPECT_NE(::kill(source.child(), 0), 0);
        EXPECT_EQ(childrenActingAs(m_user.uid()), std::vector<pid_t>{});
        EXPECT_EQ(entries(m_own), std::vector<std::string>{});
    }
}

// A child held in a request of a file system the peer serves does not end when killed. The call still fails at
// the deadline, other calls go on meanwhile, and the child is reaped as soon as the file system lets it go. An
// account gets only so many of those at once; other accounts are not refused.
TEST_F(PeerFilesTest, ChildThatCannotEndIsLeftToTheReaperAndTheCallFailsAtTheDeadline) {
    using namespace std::chrono;
    const auto held = m_base / "held";
    fs::create_directory(held);
    tavro::test::HeldFuseMount fuse(held);
    if (!fuse.valid()) {
        GTEST_SKIP() << fuse.whyNot();
    }
    const auto timeout = milliseconds(500);
    platform::PeerChild::setTimeout(timeout);
    platform::setLogLineSink(&Warnings::record);
    Warnings::taken();

    // The call runs aside, so that a call that waits for the child cannot hold the test: it is released then.
    const auto start = steady_clock::now();
    auto check = std::async(std::launch::async, [&] { return platform::checkPeerWritableDirectory(m_peer, held); });
    const bool inTime = check.wait_for(timeout + seconds(2)) == std::future_status::ready;
    const auto heldChildren = childrenActingAs(m_user.uid());
    if (!inTime) {
        fuse.release();
    }
    const auto result = check.get();
    const auto took = steady_clock::now() - start;
    ASSERT_TRUE(inTime) << "the call waited for the killed child for " << duration_cast<milliseconds>(took).count()
                        << " ms";
    EXPECT_EQ(result.status, PeerFileStatus::Failed);
    EXPECT_EQ(result.error, ETIMEDOUT);
    EXPECT_GE(took, timeout);
    // The child really is held: killed, in the file system's request, not ended.
    ASSERT_EQ(fuse.held(), 1u);
    ASSERT_EQ(heldChildren.size(), 1u);
    const pid_t child = heldChildren.front();
    EXPECT_EQ(processState(child), "D");
    const auto warnings = Warnings::taken();
    EXPECT_EQ(countContaining(warnings, "made no progress"), 1u);
    EXPECT_EQ(countContaining(warnings, "did not end when killed"), 1u);

    // Another call meanwhile, as another client's request would be.
    EXPECT_TRUE(platform::checkPeerWritableDirectory(m_peer, m_own).ok());

    // A write that fell back to a hidden name sends no second child into the same hold to remove that name.
    platform::setPeerFilesUseAnonymousFiles(false);
    const auto writeStart = steady_clock::now();
    EXPECT_EQ(platform::writePeerFile(m_peer, held, "report.zip", 0444, "bytes").error, ETIMEDOUT);
    EXPECT_LT(steady_clock::now() - writeStart, timeout * 2);
    EXPECT_EQ(fuse.held(), 2u);
    platform::setPeerFilesUseAnonymousFiles(true);

    // More held children, until the account's share is used up: then none is started for it, at once.
    platform::PeerChild::setTimeout(milliseconds(100));
    for (size_t i = 2; i < platform::PeerChild::maxHeldChildren; ++i) {
        EXPECT_EQ(platform::checkPeerWritableDirectory(m_peer, held).error, ETIMEDOUT) << i;
    }
    EXPECT_EQ(fuse.held(), platform::PeerChild::maxHeldChildren);
    const auto refused = platform::checkPeerWritableDirectory(m_peer, m_own);
    EXPECT_EQ(refused.status, PeerFileStatus::Failed);
    EXPECT_EQ(refused.error, EAGAIN);
    EXPECT_TRUE(platform::checkPeerWritableDirectory({::getpid(), 0, 0}, m_own).ok());

    // Let go, each child ends and is reaped: not even a zombie is left, and the account is served again.
    fuse.release();
    const auto deadline = steady_clock::now() + seconds(5);
    while ((::kill(child, 0) == 0 || !childrenActingAs(m_user.uid()).empty()) && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(processState(child), "");
    EXPECT_NE(::kill(child, 0), 0);
    EXPECT_EQ(childrenActingAs(m_user.uid()), std::vector<pid_t>{});
    EXPECT_TRUE(platform::checkPeerWritableDirectory(m_peer, m_own).ok());
    platform::setLogLineSink(nullptr);
}

} // namespace
