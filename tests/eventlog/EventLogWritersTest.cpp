#include "StateDirFixture.h"
#include "platform/EventLog.h"
#include "platform/Quarantine.h"
#include "platform/Registry.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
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

    // The texts of the client's records, oldest first.
    static std::vector<std::string> records() {
        std::vector<std::string> texts;
        EXPECT_TRUE(platform::eventlog::query(
            "Application", "TavroClient", std::chrono::system_clock::time_point{},
            [&](std::string_view xml) {
                const auto begin = xml.find("<Data>") + 6;
                texts.emplace_back(xml.substr(begin, xml.find("</Data>") - begin));
            },
            [](std::string_view reason) { ADD_FAILURE() << reason; }));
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
// channel's size, and what is kept is the newest records of every writer, in order, read across both files.
TEST_F(EventLogWriters, EachWritersFilesKeepTheNewestRecordsWithinTheChannelsSize) {
    constexpr unsigned maxSize = 1024 * 1024;
    constexpr int processes = 3;
    constexpr int perProcess = 300;
    constexpr std::size_t recordSize = 8 * 1024;
    setMaxSize(maxSize);
    ASSERT_TRUE(writeAs(0, "first"));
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

// Whatever another user put under a writer's names first, and under the names that entry would be moved to that
// its maker can predict, root gives the names back to their account, and the account's records land.
TEST_F(EventLogWriters, RootGivesAWritersNamesBackWhateverWasPlantedThere) {
    ASSERT_TRUE(writeAs(0, "from root"));
    const auto own = platform::eventlog::writerFile("Application", nobody);
    const std::vector<std::filesystem::path> names = {own, platform::eventlog::previousFile(own),
                                                      platform::eventlog::rotationLockFile(own)};
    const auto target = stateDir() / "target";
    struct Plant {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
    };
    const auto byAnother = [](const std::filesystem::path& at) { ::lchown(at.c_str(), another, another); };
    const std::vector<Plant> plants = {
        {"another user's file",
         [&](const std::filesystem::path& at) {
             std::ofstream(at) << "planted\n";
             byAnother(at);
         }},
        {"root's writable file",
         [](const std::filesystem::path& at) {
             std::ofstream(at) << "planted\n";
             ::chmod(at.c_str(), 0666);
         }},
        {"a link",
         [&](const std::filesystem::path& at) {
             std::filesystem::create_symlink(target, at);
             byAnother(at);
         }},
        {"a folder",
         [&](const std::filesystem::path& at) {
             std::filesystem::create_directory(at);
             byAnother(at);
         }},
        {"a folder with content",
         [&](const std::filesystem::path& at) {
             std::filesystem::create_directories(at / "content");
             byAnother(at / "content");
             byAnother(at);
         }},
    };
    // Where an earlier version moved a planted entry: beside it, named after its inode.
    const auto predictedAside = [](const std::filesystem::path& at) {
        struct stat info {};
        ::lstat(at.c_str(), &info);
        return std::filesystem::path(at.string() + ".foreign-" + std::to_string(info.st_ino));
    };
    // Each entry at each name, and something else first where an earlier version moved it.
    int round = 0;
    for (std::size_t at = 0; at < plants.size(); ++at) {
        for (std::size_t which = 0; which < names.size(); ++which) {
            const auto& plant = plants[at];
            const auto& aside = plants[(at + which + 1) % plants.size()];
            const auto& name = names[which];
            SCOPED_TRACE(std::string(plant.what) + " at " + name.filename().string() + ", " + aside.what +
                         " where it would be moved");
            for (const auto& each : names) {
                std::filesystem::remove_all(each);
            }
            plant.make(name);
            const auto predicted = predictedAside(name);
            aside.make(predicted);
            ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", nobody));
            for (const auto& file : names) {
                struct stat info {};
                ASSERT_EQ(::lstat(file.c_str(), &info), 0);
                EXPECT_TRUE(S_ISREG(info.st_mode));
                EXPECT_EQ(info.st_uid, nobody);
            }
            const std::string text = "round " + std::to_string(++round);
            ASSERT_TRUE(writeAs(nobody, text));
            const auto texts = records();
            EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end());
            EXPECT_FALSE(std::filesystem::exists(target));
            std::filesystem::remove_all(predicted);
        }
    }
    // What was planted is kept in root's quarantine, out of every other account's reach.
    struct stat info {};
    ASSERT_EQ(::lstat(platform::quarantineDirectory().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    int kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(platform::quarantineDirectory())) {
        kept += static_cast<int>(std::distance(std::filesystem::directory_iterator(entry.path()), {}));
    }
    EXPECT_EQ(kept, round);

    // Its own files are left as they are.
    const std::string before = read(own);
    ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", nobody));
    EXPECT_EQ(read(own), before);
}
