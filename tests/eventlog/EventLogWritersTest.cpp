#include "HeldFuseMount.h"
#include "StateDirFixture.h"
#include "platform/EventLog.h"
#include "platform/Quarantine.h"
#include "platform/Registry.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <linux/capability.h>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uid_t nobody = 65534;
constexpr uid_t another = nobody - 1;

// Waits for the child up to the deadline: whether it ended with exit code 0, none when it had to be killed.
std::optional<bool> endWithin(pid_t pid, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        ::usleep(10 * 1000);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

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

    // Runs the body in a child process as the user; its pid.
    static pid_t startAs(uid_t uid, const std::function<bool()>& body) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
                ::_exit(2);
            }
            ::_exit(body() ? 0 : 1);
        }
        return pid;
    }

    // Runs the body in child processes as the user, all at once; whether every one succeeded.
    static bool runAs(uid_t uid, int processes, const std::function<bool(int process)>& body) {
        std::vector<pid_t> children;
        for (int process = 0; process < processes; ++process) {
            children.push_back(startAs(uid, [&body, process] { return body(process); }));
        }
        bool all = true;
        for (const pid_t pid : children) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            all = all && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        return all;
    }

    static void setMaxSize(unsigned bytes) {
        auto settings = platform::openRegistryPath(
            "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application");
        settings->setValue("MaxSize", bytes);
    }

    // The texts of the client's records, oldest first; a line passed over is a failure unless said otherwise.
    static std::vector<std::string> records(const std::function<void(std::string_view)>& onSkipped =
                                                [](std::string_view reason) { ADD_FAILURE() << reason; }) {
        std::vector<std::string> texts;
        EXPECT_TRUE(platform::eventlog::query(
            "Application", "TavroClient", std::chrono::system_clock::time_point{},
            [&](std::string_view xml) {
                const auto begin = xml.find("<Data>") + 6;
                texts.emplace_back(xml.substr(begin, xml.find("</Data>") - begin));
            },
            onSkipped));
        return texts;
    }

    static std::uintmax_t sizeOf(const std::filesystem::path& file) {
        std::error_code error;
        const auto current = std::filesystem::file_size(file, error);
        const auto previous = std::filesystem::file_size(platform::eventlog::previousFile(file), error);
        return (current == static_cast<std::uintmax_t>(-1) ? 0 : current) +
               (previous == static_cast<std::uintmax_t>(-1) ? 0 : previous);
    }

    static std::string read(const std::filesystem::path& file) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

} // namespace

// Root makes each non-root writer's files in a folder no account can add to; until then the writer writes nothing.
TEST_F(EventLogWriters, EachNonRootWriterKeepsItsOwnFileBesideRootsChannel) {
    ASSERT_TRUE(writeAs(0, "from root"));
    const auto folder = platform::eventlog::writerFolder("Application");
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0755u);

    EXPECT_FALSE(writeAs(nobody, "before its files are made"));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", nobody));
    ASSERT_TRUE(writeAs(nobody, "from nobody"));
    const auto own = platform::eventlog::writerFile("Application", nobody);
    for (const auto& [file, mode] : {std::pair{own, 0644u}, std::pair{platform::eventlog::previousFile(own), 0644u},
                                     std::pair{platform::eventlog::rotationLockFile(own), 0600u}}) {
        ASSERT_EQ(::lstat(file.c_str(), &info), 0) << file;
        EXPECT_TRUE(S_ISREG(info.st_mode)) << file;
        EXPECT_EQ(info.st_uid, nobody) << file;
        EXPECT_EQ(info.st_mode & 07777, mode) << file;
    }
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

    // A fifo would hold a blocking open for as long as its maker likes.
    ::unlink(own.c_str());
    ASSERT_EQ(::mkfifo(own.c_str(), 0666), 0);
    ::chmod(own.c_str(), 0666);
    ASSERT_EQ(::chown(own.c_str(), another, another), 0);
    EXPECT_EQ(endWithin(startAs(nobody,
                                [] {
                                    return platform::eventlog::write(
                                        "Application",
                                        {"TavroClient", 1000, platform::eventlog::Level::Information, "leak"});
                                }),
                        std::chrono::seconds(5)),
              false);
}

TEST_F(EventLogWriters, WithoutRootsFolderANonRootWriterWritesNothing) {
    EXPECT_FALSE(writeAs(nobody, "early"));
    EXPECT_FALSE(std::filesystem::exists(platform::eventlog::channelFile("Application")));
}

// Writers that go on and on, several at once: each channel file and each writer's own files stay within the
// channel's size, and what is kept is the newest records of every writer, in order, read across both files. A
// non-root writer rotates within its own two files (it can make no name in root's folder), and concurrent writers of
// the account lose no record to it.
TEST_F(EventLogWriters, EachWritersFilesKeepTheNewestRecordsWithinTheChannelsSize) {
    constexpr unsigned maxSize = 1024 * 1024;
    constexpr int processes = 3;
    constexpr int perProcess = 300;
    constexpr std::size_t recordSize = 8 * 1024;
    setMaxSize(maxSize);
    ASSERT_TRUE(writeAs(0, "first"));
    ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", nobody));
    for (const uid_t uid : {0u, static_cast<unsigned>(nobody)}) {
        SCOPED_TRACE(uid);
        ASSERT_TRUE(runAs(uid, processes, [&](int process) {
            for (int i = 0; i < perProcess; ++i) {
                std::string data = std::to_string(uid) + " " + std::to_string(process) + " " + std::to_string(i) + " ";
                data.resize(recordSize, 'x');
                if (!platform::eventlog::write("Application",
                                               {"TavroClient", 1000, platform::eventlog::Level::Information, data})) {
                    return false;
                }
            }
            return true;
        }));
        const auto file = uid == 0 ? platform::eventlog::channelFile("Application")
                                   : platform::eventlog::writerFile("Application", uid);
        // A writer that opened the file just before another rotated it may still add its record to the older half.
        EXPECT_LE(sizeOf(file), maxSize + processes * (recordSize + 1024));
    }

    // Per process: a run of its newest records, ending with its last (a process that finished early may have
    // none left); per writer: the newest record is a last one, and at least the older half's worth is there.
    std::map<std::pair<unsigned, int>, std::vector<int>> kept;
    std::map<unsigned, std::size_t> keptBytes;
    std::map<unsigned, int> newest;
    for (const auto& text : records()) {
        unsigned uid = 0;
        int process = 0;
        int i = 0;
        if (std::sscanf(text.c_str(), "%u %d %d", &uid, &process, &i) == 3) {
            kept[{uid, process}].push_back(i);
            keptBytes[uid] += text.size();
            newest[uid] = i;
        }
    }
    for (const uid_t uid : {0u, static_cast<unsigned>(nobody)}) {
        SCOPED_TRACE(uid);
        EXPECT_EQ(newest[uid], perProcess - 1);
        EXPECT_GE(keptBytes[uid], maxSize / 2 - 2 * recordSize);
        for (int process = 0; process < processes; ++process) {
            const auto& numbers = kept[{uid, process}];
            if (numbers.empty()) {
                continue;
            }
            EXPECT_EQ(numbers.back(), perProcess - 1) << process;
            for (std::size_t at = 1; at < numbers.size(); ++at) {
                EXPECT_EQ(numbers[at], numbers[at - 1] + 1) << process;
            }
        }
    }
}

// Processes of one account write records as fast as they can, so that many land while one of them rotates the
// account's files; each round writes a little less than the channel's size, so that it rotates once and keeps all:
// no record is lost between the copy into the previous file and the emptying of the current one, none is there twice.
TEST_F(EventLogWriters, ConcurrentWritersOfOneAccountLoseNoRecordAcrossRotations) {
    constexpr unsigned maxSize = 1024 * 1024;
    constexpr int processes = 6;
    constexpr int perProcess = 140;
    constexpr std::size_t recordSize = 600; // about 1000 bytes with its XML
    constexpr int rounds = 8;
    setMaxSize(maxSize);
    ASSERT_TRUE(writeAs(0, "first"));
    ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", nobody));
    const auto own = platform::eventlog::writerFile("Application", nobody);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::resize_file(own, 0);
        std::filesystem::resize_file(platform::eventlog::previousFile(own), 0);
        ASSERT_TRUE(runAs(nobody, processes, [&](int process) {
            for (int i = 0; i < perProcess; ++i) {
                std::string data =
                    std::to_string(round) + " " + std::to_string(process) + " " + std::to_string(i) + " ";
                data.resize(recordSize, 'x');
                if (!platform::eventlog::write("Application",
                                               {"TavroClient", 1000, platform::eventlog::Level::Information, data})) {
                    return false;
                }
            }
            return true;
        }));
        EXPECT_GT(std::filesystem::file_size(platform::eventlog::previousFile(own)), 0u); // it rotated
        EXPECT_LE(sizeOf(own), maxSize);
        std::map<int, std::vector<int>> kept;
        for (const auto& text : records()) {
            int wrote = 0;
            int process = 0;
            int i = 0;
            if (std::sscanf(text.c_str(), "%d %d %d", &wrote, &process, &i) == 3 && wrote == round) {
                kept[process].push_back(i);
            }
        }
        for (int process = 0; process < processes; ++process) {
            std::vector<int> all(perProcess);
            std::iota(all.begin(), all.end(), 0);
            EXPECT_EQ(kept[process], all) << process;
        }
    }
}

// Another account opens every record and lock file of the channel it can (all are readable but the locks) and
// holds a lock on each, shared or exclusive; a process of the writer's own account holds the writer's rotation
// lock. Either way the writer goes past its rotation point within a bounded time, and its files keep to the size.
TEST_F(EventLogWriters, NoLockAnotherProcessHoldsStopsAWriterAtItsRotationPoint) {
    constexpr unsigned maxSize = 1024 * 1024;
    constexpr std::size_t recordSize = 8 * 1024;
    setMaxSize(maxSize);
    const auto channel = platform::eventlog::channelFile("Application");
    const auto own = platform::eventlog::writerFile("Application", nobody);
    const struct {
        const char* what;
        uid_t writer;
        uid_t holder;
        int lock;
    } cases[] = {
        {"root's channel, shared locks of another account", 0, nobody, LOCK_SH},
        {"root's channel, exclusive locks of another account", 0, nobody, LOCK_EX},
        {"a user's own file, shared locks of another account", nobody, another, LOCK_SH},
        {"a user's own file, exclusive locks of another account", nobody, another, LOCK_EX},
        {"root's channel, its rotation lock held by root", 0, 0, LOCK_EX},
        {"a user's own file, its rotation lock held by the user", nobody, nobody, LOCK_EX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = c.writer == 0 ? channel : own;
        // Both files and the lock exist before the holder comes.
        ASSERT_TRUE(writeAs(0, "first"));
        ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", nobody));
        ASSERT_TRUE(writeAs(c.writer, "before"));
        std::ofstream(platform::eventlog::previousFile(channel), std::ios::app).flush();
        std::ofstream(platform::eventlog::rotationLockFile(channel), std::ios::app).flush();
        ::chmod(platform::eventlog::rotationLockFile(channel).c_str(), 0600);

        int ready[2];
        int release[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(release), 0);
        const pid_t holder = startAs(c.holder, [&] {
            ::close(ready[0]);
            ::close(release[1]);
            int held = 0;
            for (const auto& name : {channel, own}) {
                for (const auto& path :
                     {name, platform::eventlog::previousFile(name), platform::eventlog::rotationLockFile(name)}) {
                    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
                    held += fd >= 0 && ::flock(fd, c.lock | LOCK_NB) == 0;
                }
            }
            const char count = static_cast<char>(held);
            char wait = 0;
            return ::write(ready[1], &count, 1) == 1 && ::read(release[0], &wait, 1) >= 0;
        });
        ::close(ready[1]);
        ::close(release[0]);
        char held = 0;
        EXPECT_EQ(::read(ready[0], &held, 1), 1);
        EXPECT_GT(held, 0);

        const pid_t writer = startAs(c.writer, [&] {
            for (int i = 0; i < 100; ++i) {
                std::string data = "record " + std::to_string(i) + " ";
                data.resize(recordSize, 'x');
                if (!platform::eventlog::write("Application",
                                               {"TavroClient", 1000, platform::eventlog::Level::Information, data})) {
                    return false;
                }
            }
            return true;
        });
        EXPECT_EQ(endWithin(writer, std::chrono::seconds(10)), true);
        ::close(release[1]);
        ::close(ready[0]);
        EXPECT_EQ(endWithin(holder, std::chrono::seconds(10)), true);
        EXPECT_LE(sizeOf(file), maxSize);
        EXPECT_NE(read(file).find("record 99 "), std::string::npos);
    }
}

TEST_F(EventLogWriters, ARecordsTextIsCutWithAMarkWhereItIsTooLong) {
    const std::string shortText(platform::eventlog::maxRecordText, 'a');
    // One byte ahead, so that the cut falls inside a two-byte character.
    std::string longText = "x";
    for (int i = 0; i < 50000; ++i) {
        longText += "\xC3\xA9";
    }
    ASSERT_TRUE(writeAs(0, shortText));
    ASSERT_TRUE(writeAs(0, longText));
    const auto texts = records();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], shortText);
    const std::string mark = " [record cut: 100001 bytes]";
    ASSERT_TRUE(texts[1].ends_with(mark)) << texts[1].substr(texts[1].size() - 64);
    const std::string kept = texts[1].substr(0, texts[1].size() - mark.size());
    EXPECT_EQ(kept, longText.substr(0, platform::eventlog::maxRecordText - 1));
    EXPECT_EQ(kept.find("\xEF\xBF\xBD"), std::string::npos); // no half character became U+FFFD
}

// An older version left the writers' folder open (sticky, 1733), and another account put entries under a writer's
// names and under the names an earlier version moved such an entry to. Root's next provide takes the folder over
// once: closed to every account, every entry that is not a file of the uid its name gives kept in root's quarantine,
// the account's own files kept as they are, and the account's records land.
TEST_F(EventLogWriters, AnOlderOpenFolderIsTakenOverOnceWithWhatItHolds) {
    ASSERT_TRUE(writeAs(0, "from root"));
    const auto folder = platform::eventlog::writerFolder("Application");
    const auto own = platform::eventlog::writerFile("Application", nobody);
    const std::vector<std::filesystem::path> names = {own, platform::eventlog::previousFile(own),
                                                      platform::eventlog::rotationLockFile(own)};
    const auto target = stateDir() / "target";
    struct Plant {
        const char* what;
        std::function<bool(const std::filesystem::path&)> make; // run as the other account
    };
    const std::vector<Plant> plants = {
        {"another user's file",
         [](const std::filesystem::path& at) {
             const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
             return fd >= 0 && ::write(fd, "planted\n", 8) == 8 && ::fchmod(fd, 0666) == 0 && ::close(fd) == 0;
         }},
        {"a link", [&](const std::filesystem::path& at) { return ::symlink(target.c_str(), at.c_str()) == 0; }},
        {"a folder", [](const std::filesystem::path& at) { return ::mkdir(at.c_str(), 0777) == 0; }},
        {"a folder with content",
         [](const std::filesystem::path& at) {
             return ::mkdir(at.c_str(), 0755) == 0 && ::mkdir((at / "content").c_str(), 0755) == 0;
         }},
        {"a fifo", [](const std::filesystem::path& at) { return ::mkfifo(at.c_str(), 0666) == 0; }},
    };
    const auto oldFolder = [&](mode_t mode) {
        for (const auto& each : names) {
            std::filesystem::remove_all(each);
        }
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    };
    int round = 0;
    int planted = 0;
    for (std::size_t at = 0; at < plants.size(); ++at) {
        for (std::size_t which = 0; which < names.size(); ++which) {
            const auto& plant = plants[at];
            const auto& aside = plants[(at + which + 1) % plants.size()];
            const auto& name = names[which];
            const std::filesystem::path predicted = name.string() + ".foreign-" + std::to_string(++round);
            SCOPED_TRACE(std::string(plant.what) + " at " + name.filename().string() + ", " + aside.what + " beside");
            oldFolder(01733);
            ASSERT_EQ(endWithin(startAs(another, [&] { return plant.make(name) && aside.make(predicted); }),
                                std::chrono::seconds(5)),
                      true);
            planted += 2;
            ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", nobody));
            struct stat info {};
            ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0755u);
            for (const auto& file : names) {
                ASSERT_EQ(::lstat(file.c_str(), &info), 0);
                EXPECT_TRUE(S_ISREG(info.st_mode));
                EXPECT_EQ(info.st_uid, nobody);
            }
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(predicted)));
            const std::string text = "round " + std::to_string(round);
            ASSERT_TRUE(writeAs(nobody, text));
            const auto texts = records();
            EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end());
            EXPECT_FALSE(std::filesystem::exists(target));
        }
    }
    // What was planted is kept in root's quarantine, out of every other account's reach.
    const auto quarantined = [] {
        int kept = 0;
        for (const auto& entry : std::filesystem::directory_iterator(platform::quarantineDirectory())) {
            kept += static_cast<int>(std::distance(std::filesystem::directory_iterator(entry.path()), {}));
        }
        return kept;
    };
    struct stat info {};
    ASSERT_EQ(::lstat(platform::quarantineDirectory().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(quarantined(), planted);

    // The account's own files from the older version stay as they are, records and all.
    ASSERT_EQ(::chmod(folder.c_str(), 01733), 0);
    const std::string before = read(own);
    ASSERT_NE(before, "");
    ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", nobody));
    EXPECT_EQ(read(own), before);
    EXPECT_EQ(quarantined(), planted);

    // A root process stopped midway (closed, not all handled) leaves the next one to go on.
    oldFolder(01733);
    ASSERT_EQ(endWithin(startAs(another, [&] { return plants[0].make(own); }), std::chrono::seconds(5)), true);
    ASSERT_EQ(::chmod(folder.c_str(), 01755), 0);
    ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", nobody));
    ASSERT_EQ(::lstat(own.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, nobody);
    EXPECT_EQ(quarantined(), planted + 1);

    // Once taken over, a provide looks at no entry but makes what is missing.
    const auto rootsOwn = folder / "4242.log";
    ASSERT_TRUE(std::filesystem::create_directory(rootsOwn));
    ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", nobody));
    EXPECT_TRUE(std::filesystem::is_directory(rootsOwn));
    EXPECT_EQ(quarantined(), planted + 1);
}

// An older open folder where another account mounted a file system over a writer's name (as fusermount3 lets it
// over a folder of its own): the takeover detaches the mount without entering it, then moves the entry aside.
TEST_F(EventLogWriters, AMountOverANameInAnOlderOpenFolderIsDetachedNotEntered) {
    ASSERT_TRUE(writeAs(0, "from root"));
    const auto folder = platform::eventlog::writerFolder("Application");
    const auto own = platform::eventlog::writerFile("Application", nobody);
    ASSERT_EQ(::chmod(folder.c_str(), 01733), 0);
    ASSERT_EQ(endWithin(startAs(another, [&] { return ::mkdir(own.c_str(), 0755) == 0; }), std::chrono::seconds(5)),
              true);
    tavro::test::HeldFuseMount fuse(own);
    if (!fuse.valid()) {
        GTEST_SKIP() << fuse.whyNot();
    }
    auto provided =
        std::async(std::launch::async, [] { return platform::eventlog::provideWriterFiles("Application", nobody); });
    if (provided.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        fuse.release();
        FAIL() << "the provide waits on the file system mounted there";
    }
    EXPECT_TRUE(provided.get());
    EXPECT_EQ(fuse.held(), 0u);
    struct stat info {};
    ASSERT_EQ(::lstat(own.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, nobody);
    ASSERT_TRUE(writeAs(nobody, "after the mount"));
    const auto texts = records();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "after the mount"), texts.end());
}

// What one account can do in root's folder, against another account's names and against its own, before and after
// the other's first connection (where root provides its names): it can make no entry there; what it does to its own
// files costs root nothing that grows over many connections, and the other account's records land whatever it did.
TEST_F(EventLogWriters, NoAccountPlantsAtAnothersNamesAndSpoilingItsOwnCostsRootNothing) {
    ASSERT_TRUE(writeAs(0, "from root"));
    const auto folder = platform::eventlog::writerFolder("Application");
    const auto victim = platform::eventlog::writerFile("Application", nobody);
    const auto attacker = platform::eventlog::writerFile("Application", another);
    const auto target = stateDir() / "target";
    std::ofstream(target) << "target\n";
    ::chmod(target.c_str(), 0666);
    const struct {
        const char* what;
        bool victimProvided;          // the victim connected before the attack
        std::function<bool()> attack; // as the attacker: whether it changed anything
    } attacks[] = {
        {"a file at another's name", false, [&] { return ::open(victim.c_str(), O_WRONLY | O_CREAT, 0666) >= 0; }},
        {"a link at another's previous name", false,
         [&] { return ::symlink(target.c_str(), platform::eventlog::previousFile(victim).c_str()) == 0; }},
        {"a folder at another's lock name", false,
         [&] { return ::mkdir(platform::eventlog::rotationLockFile(victim).c_str(), 0777) == 0; }},
        {"a fifo at another's name", false, [&] { return ::mkfifo(victim.c_str(), 0666) == 0; }},
        {"its own file over another's", true, [&] { return ::rename(attacker.c_str(), victim.c_str()) == 0; }},
        {"another's file removed", true, [&] { return ::unlink(victim.c_str()) == 0; }},
        {"its own file as a fifo", true,
         [&] { return ::unlink(attacker.c_str()) == 0 || ::mkfifo((attacker.string() + ".new").c_str(), 0666) == 0; }},
        {"its own file as a folder", true,
         [&] { return ::rmdir(attacker.c_str()) == 0 || ::mkdir((folder / "new").c_str(), 0777) == 0; }},
        // What it may do to its own files, it does to itself alone.
        {"its own files' modes spoiled", true,
         [&] {
             ::chmod(attacker.c_str(), 0);
             ::chmod(platform::eventlog::previousFile(attacker).c_str(), 0777);
             ::chmod(platform::eventlog::rotationLockFile(attacker).c_str(), 0666);
             return false;
         }},
        {"its own file sparse, 15 TiB", true,
         [&] {
             ::truncate(attacker.c_str(), 15LL << 40);
             return false;
         }},
    };
    const auto entries = [&] {
        std::vector<std::string> all;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(stateDir())) {
            all.push_back(entry.path().string());
        }
        return all;
    };
    int round = 0;
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.what);
        std::filesystem::remove_all(folder);
        ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", another)); // the attacker connected
        if (attack.victimProvided) {
            ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", nobody));
        }
        EXPECT_EQ(endWithin(startAs(another, attack.attack), std::chrono::seconds(5)), false);
        // The first connections make what is missing; the next ones add nothing.
        std::vector<std::string> first;
        for (int connection = 0; connection < 20; ++connection) {
            ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", nobody));
            ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", another));
            if (connection == 0) {
                first = entries();
            }
        }
        EXPECT_EQ(entries(), first);
        EXPECT_FALSE(std::filesystem::exists(platform::quarantineDirectory()));
        const std::string text = "victim's round " + std::to_string(++round);
        ASSERT_TRUE(writeAs(nobody, text));
        const auto texts = records([](std::string_view) {});
        EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end());
        EXPECT_EQ(read(target), "target\n");
    }
}

// An account mounts a file system over its own file (fusermount3 lets it, the file being its own) that never
// answers an open: root's provides at its connections and a query pass it by without asking it anything.
TEST_F(EventLogWriters, AMountOverItsOwnFileHoldsNoRootWork) {
    ASSERT_TRUE(writeAs(0, "from root"));
    ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", another));
    ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", nobody));
    const auto attacker = platform::eventlog::writerFile("Application", another);
    tavro::test::HeldFuseMount fuse(attacker, tavro::test::HeldFuseMount::Holds::Opens, true);
    if (!fuse.valid()) {
        GTEST_SKIP() << fuse.whyNot();
    }
    auto work = std::async(std::launch::async, [] {
        for (int connection = 0; connection < 20; ++connection) {
            if (!platform::eventlog::provideWriterFiles("Application", another) ||
                !platform::eventlog::provideWriterFiles("Application", nobody)) {
                return false;
            }
        }
        return true;
    });
    if (work.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        fuse.release();
        FAIL() << "a provide waits on the file system mounted there";
    }
    EXPECT_TRUE(work.get());
    ASSERT_TRUE(writeAs(nobody, "the victim's record"));
    auto read = std::async(std::launch::async, [] { return records(); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        fuse.release();
        FAIL() << "a query waits on the file system mounted there";
    }
    const auto texts = read.get();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "the victim's record"), texts.end());
    EXPECT_EQ(fuse.held(), 0u);
}

// Whatever an account makes of its file, and however long root's channel grew, a query reads each file within the
// bound: the newest records within it, the older part passed over with one line that says the bound.
TEST_F(EventLogWriters, AQueryReadsEachFileWithinTheBoundKeepingTheNewestRecords) {
    constexpr unsigned maxSize = 1024 * 1024;
    setMaxSize(maxSize);
    ASSERT_TRUE(writeAs(0, "from root"));
    ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", nobody));
    const std::uint64_t bound = platform::eventlog::maxReadSize("Application");
    ASSERT_EQ(bound, maxSize / 2 + platform::eventlog::maxRecordSize);
    const auto line = [](const std::string& text, int second) {
        char time[64];
        std::snprintf(time, sizeof time, "2026-01-01T%02d:%02d:%02d.000000000Z", second / 3600, second / 60 % 60,
                      second % 60);
        return platform::eventlog::renderXml("Application",
                                             {"TavroClient", 1000, platform::eventlog::Level::Information, text}, time,
                                             1, 1, "host") +
               "\n";
    };
    // The account writes its own file itself: records, then what it likes.
    const auto asWriter = [&](const std::filesystem::path& file, std::uint64_t sparse, int count) {
        return endWithin(startAs(nobody,
                                 [&] {
                                     const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
                                     bool ok = fd >= 0;
                                     for (int i = 0; ok && i < count; ++i) {
                                         if (i == 1 && sparse > 0) {
                                             ok = ::ftruncate(fd, static_cast<off_t>(sparse)) == 0;
                                         }
                                         const auto text = line("record " + std::to_string(i), i);
                                         ok = ok && ::write(fd, text.data(), text.size()) ==
                                                        static_cast<ssize_t>(text.size());
                                     }
                                     return ok;
                                 }),
                         std::chrono::seconds(30));
    };
    const auto own = platform::eventlog::writerFile("Application", nobody);
    const auto channel = platform::eventlog::channelFile("Application");
    const struct {
        const char* what;
        std::filesystem::path file;
        std::uint64_t sparse;
        int count;
    } cases[] = {
        {"a writer's file made sparse, 15 TiB", own, 15ULL << 40, 3},
        {"a writer's long file", own, 0, 5000},
        {"root's long channel file", channel, 0, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::resize_file(own, 0);
        std::filesystem::resize_file(channel, 0);
        if (c.file == own) {
            ASSERT_EQ(asWriter(own, c.sparse, c.count), true);
        } else {
            std::ofstream out(channel);
            for (int i = 0; i < c.count; ++i) {
                out << line("record " + std::to_string(i), i);
            }
        }
        // In a child, so that a query that reads on and on can be stopped.
        const auto found = stateDir() / "found";
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::ofstream out(found);
            const bool read = platform::eventlog::query(
                "Application", "TavroClient", std::chrono::system_clock::time_point{},
                [&](std::string_view xml) {
                    const auto begin = xml.find("<Data>") + 6;
                    out << "record: " << xml.substr(begin, xml.find("</Data>") - begin) << "\n";
                },
                [&](std::string_view reason) { out << "skipped: " << reason << "\n"; });
            out.close();
            ::_exit(read ? 0 : 1);
        }
        ASSERT_EQ(endWithin(pid, std::chrono::seconds(20)), true);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        std::vector<std::string> kept;
        std::vector<std::string> skipped;
        std::ifstream in(found);
        for (std::string text; std::getline(in, text);) {
            (text.starts_with("skipped: ") ? skipped : kept).push_back(text.substr(text.find(": ") + 2));
        }
        ASSERT_EQ(skipped.size(), 1u);
        EXPECT_NE(skipped[0].find(c.file.string()), std::string::npos) << skipped[0];
        EXPECT_NE(skipped[0].find(std::to_string(bound)), std::string::npos) << skipped[0];
        // The newest records, as many as the bound holds, in order; the oldest passed over.
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(kept.back(), "record " + std::to_string(c.count - 1));
        EXPECT_EQ(std::find(kept.begin(), kept.end(), "record 0"), kept.end());
        const std::uint64_t lineSize = line("record 1000", 1000).size();
        if (c.sparse == 0) {
            EXPECT_GE(kept.size() * lineSize, bound - 2 * lineSize);
        }
        EXPECT_LE(kept.size() * (lineSize - 2), bound);
        for (std::size_t at = 1; at < kept.size(); ++at) {
            EXPECT_EQ(std::stoi(kept[at].substr(7)), std::stoi(kept[at - 1].substr(7)) + 1);
        }
    }
}

namespace {

std::string clientRecord(const std::string& text, const std::string& time) {
    return platform::eventlog::renderXml(
               "Application", {"TavroClient", 1000, platform::eventlog::Level::Information, text}, time, 1, 1, "host") +
           "\n";
}

std::string systemTimeAgo(std::chrono::seconds ago) {
    const auto at = std::chrono::system_clock::now() - ago;
    const auto t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count() % 1000000000;
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09lldZ", static_cast<long long>(nanos));
    return text + std::string(fraction);
}

// What a query gave, run in a child with few descriptors: the records' texts, the lines passed to onSkipped, and
// what the query cost the child in bytes read and in peak memory.
struct QueryRun {
    bool ended = false;
    std::vector<std::string> records;
    std::vector<std::string> skipped;
    long long bytesRead = -1;
    long long peakGrowthKiB = -1;
};

long long bytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    for (std::string line; std::getline(io, line);) {
        if (line.rfind("rchar:", 0) == 0) {
            return std::stoll(line.substr(6));
        }
    }
    return -1;
}

long peakKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Root's power to read past a file's mode, dropped from the calling process.
bool dropReadOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    return ::syscall(SYS_capset, &header, data) == 0;
}

QueryRun queryInChild(const std::filesystem::path& out, rlim_t descriptors, std::chrono::seconds deadline,
                      bool withoutReadOverride = false) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit limit{descriptors, descriptors};
        std::ofstream found(out);
        std::ofstream("/proc/self/clear_refs") << "5";
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || (withoutReadOverride && !dropReadOverride())) {
            ::_exit(3);
        }
        const long peakBefore = peakKiB();
        const long long readBefore = bytesReadSoFar();
        std::vector<std::string> lines;
        const bool read = platform::eventlog::query(
            "Application", "TavroClient", std::chrono::system_clock::now() - std::chrono::hours(48),
            [&](std::string_view xml) {
                const auto begin = xml.find("<Data>") + 6;
                lines.push_back("record: " + std::string(xml.substr(begin, xml.find("</Data>") - begin)));
            },
            [&](std::string_view reason) { lines.push_back("skipped: " + std::string(reason)); });
        const long long readAfter = bytesReadSoFar();
        const long peakAfter = peakKiB();
        found << "read: " << readAfter - readBefore << "\npeak: " << peakAfter - peakBefore << "\n";
        for (const auto& line : lines) {
            found << line << "\n";
        }
        found.close();
        ::_exit(read ? 0 : 1);
    }
    QueryRun run;
    run.ended = endWithin(pid, deadline) == true;
    std::ifstream in(out);
    for (std::string text; std::getline(in, text);) {
        const auto value = text.substr(text.find(": ") + 2);
        if (text.starts_with("read: ")) {
            run.bytesRead = std::stoll(value);
        } else if (text.starts_with("peak: ")) {
            run.peakGrowthKiB = std::stoll(value);
        } else {
            (text.starts_with("skipped: ") ? run.skipped : run.records).push_back(value);
        }
    }
    return run;
}

} // namespace

// An account fills both its files to the bound with lines a query passes over (two-byte lines, records whose time
// cannot be read): a query says so in one line a file and reason, with the count, ends at once, and still gives the
// account's last record and another account's record, which the junk read does not push out.
TEST_F(EventLogWriters, LinesPassedOverAreCountedOnceAFileAndReason) {
    constexpr unsigned maxSize = 2 * 1024 * 1024;
    setMaxSize(maxSize);
    const std::uint64_t bound = platform::eventlog::maxReadSize("Application");
    ASSERT_TRUE(writeAs(0, "from root"));
    ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", nobody));
    ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", another));
    ASSERT_TRUE(writeAs(another, "another account's record"));
    const auto own = platform::eventlog::writerFile("Application", nobody);
    const auto previous = platform::eventlog::previousFile(own);
    const struct {
        const char* what;
        std::string line;
        const char* reason;
    } cases[] = {
        {"two-byte lines", "x\n", "unparsable record in "},
        {"records with an unreadable time", clientRecord("odd", "soon"), "record with an unreadable time in "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string last = clientRecord("the account's last record", systemTimeAgo(std::chrono::seconds(0)));
        const std::uint64_t each = (bound - 64 * 1024) / c.line.size();
        const bool filled = endWithin(startAs(nobody,
                                              [&] {
                                                  std::string block;
                                                  for (std::uint64_t i = 0; i < each; ++i) {
                                                      block += c.line;
                                                  }
                                                  std::ofstream older(previous, std::ios::trunc);
                                                  older << block;
                                                  std::ofstream current(own, std::ios::trunc);
                                                  current << block << last;
                                                  return older.good() && current.good();
                                              }),
                                      std::chrono::seconds(60)) == true;
        ASSERT_TRUE(filled);
        const auto start = std::chrono::steady_clock::now();
        const auto run = queryInChild(stateDir() / "found", 64, std::chrono::seconds(60));
        ASSERT_TRUE(run.ended);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(run.records,
                  (std::vector<std::string>{"from root", "another account's record", "the account's last record"}));
        ASSERT_EQ(run.skipped.size(), 2u) << (run.skipped.empty() ? "" : run.skipped.front());
        for (const auto& [line, file] : {std::pair{run.skipped[0], previous}, std::pair{run.skipped[1], own}}) {
            EXPECT_EQ(line, c.reason + file.string() + ": " + std::to_string(each) + " lines");
        }
    }
}

// One account fills both its files past the writers' budget with records stamped in the year 2200 and sets its files'
// times there too; another account writes one record later: a query holds it, as the newest record, because a
// record counts at most as new as its file's last change as the kernel keeps it.
TEST_F(EventLogWriters, RecordsStampedInTheFutureHideNoLaterRecordOfAnother) {
    constexpr unsigned maxSize = 1024 * 1024;
    setMaxSize(maxSize);
    ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", nobody));
    ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", another));
    const std::uint64_t budget = platform::eventlog::maxWritersReadSize("Application");
    const auto own = platform::eventlog::writerFile("Application", nobody);
    const auto previous = platform::eventlog::previousFile(own);
    const std::string future = clientRecord(std::string(200, 'f'), "2200-01-01T00:00:00.000000000Z");
    const std::uint64_t each = budget * 3 / 4 / future.size();
    const bool filled = endWithin(startAs(nobody,
                                          [&] {
                                              std::string block;
                                              for (std::uint64_t i = 0; i < each; ++i) {
                                                  block += future;
                                              }
                                              const timespec times[2] = {{7258118400, 0}, {7258118400, 0}};
                                              for (const auto* file : {&previous, &own}) {
                                                  std::ofstream(*file, std::ios::trunc) << block;
                                                  if (::utimensat(AT_FDCWD, file->c_str(), times, 0) != 0) {
                                                      return false;
                                                  }
                                              }
                                              return true;
                                          }),
                                  std::chrono::seconds(60)) == true;
    ASSERT_TRUE(filled);
    // Later by the kernel's clock of file changes, which may be a few milliseconds coarse.
    ::usleep(50 * 1000);
    ASSERT_TRUE(writeAs(another, "written later by another account"));
    const auto run = queryInChild(stateDir() / "found", 64, std::chrono::seconds(60));
    ASSERT_TRUE(run.ended);
    ASSERT_FALSE(run.records.empty());
    EXPECT_EQ(run.records.back(), "written later by another account");
    EXPECT_GT(std::count(run.records.begin(), run.records.end(), std::string(200, 'f')), 1000);
}

// Another account wrote a few records; then one account fills both its files past the bound and renews their change
// time, as a chmod loop would: with records stamped in the year 2200, or with as many records written just now. A
// query still gives all of the other account's records, as every writer's newest records have their share of the
// writers' budget before the newest records of all take the rest.
TEST_F(EventLogWriters, NoWriterTakesAnothersShareOfTheBudget) {
    constexpr unsigned maxSize = 1024 * 1024;
    setMaxSize(maxSize);
    ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", nobody));
    ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", another));
    const std::uint64_t bound = platform::eventlog::maxReadSize("Application");
    const auto own = platform::eventlog::writerFile("Application", nobody);
    const auto previous = platform::eventlog::previousFile(own);
    const struct {
        const char* what;
        std::optional<std::string> time; // of the account's records; none: when it writes them
        std::chrono::seconds othersAgo;
    } cases[] = {
        {"records stamped in the year 2200", "2200-01-01T00:00:00.000000000Z", std::chrono::seconds(2)},
        {"many records written just now", std::nullopt, std::chrono::hours(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> others;
        {
            std::ofstream out(platform::eventlog::writerFile("Application", another), std::ios::trunc);
            for (int i = 0; i < 3; ++i) {
                others.push_back("another account's record " + std::to_string(i));
                out << clientRecord(others.back(), systemTimeAgo(c.othersAgo));
            }
        }
        // Later by the kernel's clock of file changes, which may be a few milliseconds coarse.
        ::usleep(50 * 1000);
        const std::string record =
            clientRecord(std::string(200, 'a'), c.time.value_or(systemTimeAgo(std::chrono::seconds(0))));
        const bool filled =
            endWithin(startAs(nobody,
                              [&] {
                                  std::string block;
                                  while (block.size() <= bound) {
                                      block += record;
                                  }
                                  for (const auto* file : {&previous, &own}) {
                                      std::ofstream(*file, std::ios::trunc) << block;
                                  }
                                  return ::chmod(previous.c_str(), 0644) == 0 && ::chmod(own.c_str(), 0644) == 0;
                              }),
                      std::chrono::seconds(60)) == true;
        ASSERT_TRUE(filled);
        const auto run = queryInChild(stateDir() / "found", 64, std::chrono::seconds(60));
        ASSERT_TRUE(run.ended);
        std::vector<std::string> found;
        std::copy_if(run.records.begin(), run.records.end(), std::back_inserter(found),
                     [](const std::string& text) { return text.starts_with("another account's"); });
        EXPECT_EQ(found, others);
        EXPECT_GT(std::count(run.records.begin(), run.records.end(), std::string(200, 'a')), 1000);
    }
}

// One account fills both its files past the bound with records just written, each as long as write() makes of a text
// of quotes (over three times the largest block a query reads); two other accounts wrote a hundred shorter records an
// hour ago, more than their first blocks hold. A query gives all of theirs: a record longer than a block is read whole,
// but only within its writer's share, so the long records cannot spend the budget while the others wait for their
// next blocks; what is left of the budget still goes to the long records, the newest.
TEST_F(EventLogWriters, LongRecordsTakeNoOtherWritersShareOfTheBudget) {
    constexpr unsigned maxSize = 1024 * 1024;
    setMaxSize(maxSize);
    constexpr uid_t third = nobody - 2;
    // Read before and after the long records' writer in a query's turns, which go by uid.
    constexpr uid_t quiet[] = {third, nobody};
    for (const uid_t uid : {third, another, nobody}) {
        ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", uid));
    }
    const std::uint64_t bound = platform::eventlog::maxReadSize("Application");
    std::map<uid_t, std::vector<std::string>> written;
    for (const uid_t uid : quiet) {
        std::ofstream out(platform::eventlog::writerFile("Application", uid), std::ios::trunc);
        for (int i = 0; i < 100; ++i) {
            written[uid].push_back("writer " + std::to_string(uid) + " record " + std::to_string(i) + " " +
                                   std::string(300, 'q'));
            out << clientRecord(written[uid].back(), systemTimeAgo(std::chrono::hours(1)));
        }
    }
    const auto own = platform::eventlog::writerFile("Application", another);
    const auto previous = platform::eventlog::previousFile(own);
    const std::string longRecord =
        clientRecord(std::string(platform::eventlog::maxRecordText, '"'), systemTimeAgo(std::chrono::seconds(0)));
    ASSERT_GT(longRecord.size(), 3 * 64 * 1024u);
    const bool filled = endWithin(startAs(another,
                                          [&] {
                                              std::string block;
                                              while (block.size() <= bound) {
                                                  block += longRecord;
                                              }
                                              bool ok = true;
                                              for (const auto* file : {&previous, &own}) {
                                                  std::ofstream out(*file, std::ios::trunc);
                                                  out << block;
                                                  ok = ok && out.good();
                                              }
                                              return ok;
                                          }),
                                  std::chrono::seconds(60)) == true;
    ASSERT_TRUE(filled);
    const auto run = queryInChild(stateDir() / "found", 64, std::chrono::seconds(60));
    ASSERT_TRUE(run.ended);
    for (const uid_t uid : quiet) {
        SCOPED_TRACE("writer " + std::to_string(uid));
        std::vector<std::string> found;
        std::copy_if(run.records.begin(), run.records.end(), std::back_inserter(found), [uid](const std::string& text) {
            return text.starts_with("writer " + std::to_string(uid) + " ");
        });
        EXPECT_EQ(found, written[uid]);
    }
    const auto longOnes = std::count_if(run.records.begin(), run.records.end(),
                                        [](const std::string& text) { return text.starts_with("&quot;"); });
    EXPECT_GE(longOnes, 10);
}

// 1,200 writers (stand-ins for accounts that once connected), each with its own records: a query holds a few
// descriptors whatever their number, so it gives the records of the lowest and the highest writer under a limit of
// 64; it reads and holds at most the writers' budget, keeping the newest records; and a writer whose files cannot be
// read is said, never left out unsaid.
TEST_F(EventLogWriters, ManyWritersCostAQueryAFewDescriptorsAndBoundedMemory) {
    constexpr uid_t lowest = 300000;
    constexpr uid_t count = 1200;
    const uid_t highest = lowest + count - 1;
    const std::uint64_t budget = platform::eventlog::maxWritersReadSize("Application");
    // Each writer's older records, then its newest; the lowest and the highest writer wrote last.
    const auto fill = [&](std::size_t olderRecords) {
        const std::string older = clientRecord(std::string(200, 'o'), systemTimeAgo(std::chrono::hours(2)));
        std::string olderBlock;
        for (std::size_t i = 0; i < olderRecords; ++i) {
            olderBlock += older;
        }
        for (uid_t uid = lowest; uid <= highest; ++uid) {
            const auto ago = uid == lowest || uid == highest ? std::chrono::seconds(1) : std::chrono::seconds(60);
            std::ofstream(platform::eventlog::writerFile("Application", uid), std::ios::trunc)
                << olderBlock << clientRecord("writer " + std::to_string(uid), systemTimeAgo(ago));
        }
    };
    for (uid_t uid = lowest; uid <= highest; ++uid) {
        ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", uid));
    }
    const auto has = [](const QueryRun& run, const std::string& text) {
        return std::find(run.records.begin(), run.records.end(), text) != run.records.end();
    };
    {
        SCOPED_TRACE("a few records each");
        fill(4);
        const auto run = queryInChild(stateDir() / "found", 64, std::chrono::seconds(120));
        ASSERT_TRUE(run.ended);
        EXPECT_TRUE(has(run, "writer " + std::to_string(lowest)));
        EXPECT_TRUE(has(run, "writer " + std::to_string(highest)));
        EXPECT_EQ(run.records.size(), count * 5);
        EXPECT_TRUE(run.skipped.empty()) << run.skipped.front();
        EXPECT_EQ(run.records.back(), "writer " + std::to_string(highest)); // oldest first; on a tie the lower uid
        EXPECT_EQ(run.records[run.records.size() - 2], "writer " + std::to_string(lowest));
    }
    {
        SCOPED_TRACE("more than the budget in all");
        fill(200); // 1,200 writers of about 90 KiB each
        // Descriptors enough for every writer's files, so that only memory bounds what a query holds open.
        const auto run = queryInChild(stateDir() / "found", 4 * count, std::chrono::seconds(120));
        ASSERT_TRUE(run.ended);
        EXPECT_TRUE(has(run, "writer " + std::to_string(lowest)));
        EXPECT_TRUE(has(run, "writer " + std::to_string(highest)));
        EXPECT_LT(run.bytesRead, static_cast<long long>(budget + (4 << 20)));
        // The budget, and room for what the sanitizer keeps of blocks freed; one read buffer a writer's file would be
        // 600 MiB.
        EXPECT_LT(run.peakGrowthKiB * 1024, static_cast<long long>(budget + (128 << 20)));
        ASSERT_EQ(run.skipped.size(), 1u);
        EXPECT_NE(run.skipped[0].find("writers passed over: a query reads at most the newest " +
                                      std::to_string(budget) + " bytes of all writers' files together"),
                  std::string::npos)
            << run.skipped[0];
    }
    {
        SCOPED_TRACE("a writer's files that cannot be read");
        fill(0);
        // Closed to everyone, and the query run without root's power to read past a file's mode.
        const auto unreadable = platform::eventlog::writerFile("Application", highest);
        const auto unreadablePrevious = platform::eventlog::previousFile(unreadable);
        ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
        ASSERT_EQ(::chmod(unreadablePrevious.c_str(), 0), 0);
        const auto run = queryInChild(stateDir() / "found", 64, std::chrono::seconds(120), true);
        ASSERT_TRUE(run.ended);
        EXPECT_TRUE(has(run, "writer " + std::to_string(lowest)));
        EXPECT_FALSE(has(run, "writer " + std::to_string(highest)));
        EXPECT_EQ(run.skipped, (std::vector<std::string>{
                                   "records of " + unreadablePrevious.string() + " not read: Permission denied",
                                   "records of " + unreadable.string() + " not read: Permission denied"}));
    }
}
