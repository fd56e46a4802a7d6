#include "StateDirFixture.h"
#include "platform/EventLog.h"
#include "platform/Registry.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

    // Runs the body in child processes as the user, all at once; whether every one succeeded.
    static bool runAs(uid_t uid, int processes, const std::function<bool(int process)>& body) {
        std::vector<pid_t> children;
        for (int process = 0; process < processes; ++process) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
                    ::_exit(2);
                }
                ::_exit(body(process) ? 0 : 1);
            }
            children.push_back(pid);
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

// Whatever another user put under a writer's names first, root gives the names back to their account, and the
// account's records land.
TEST_F(EventLogWriters, RootGivesAWritersNamesBackWhateverWasPlantedThere) {
    ASSERT_TRUE(writeAs(0, "from root"));
    const auto own = platform::eventlog::writerFile("Application", nobody);
    const auto target = stateDir() / "target";
    struct Plant {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
    };
    const std::vector<Plant> plants = {
        {"another user's file",
         [](const std::filesystem::path& at) {
             std::ofstream(at) << "planted\n";
             ::chown(at.c_str(), nobody - 1, nobody - 1);
         }},
        {"root's writable file",
         [](const std::filesystem::path& at) {
             std::ofstream(at) << "planted\n";
             ::chmod(at.c_str(), 0666);
         }},
        {"a link", [&](const std::filesystem::path& at) { std::filesystem::create_symlink(target, at); }},
        {"a folder", [](const std::filesystem::path& at) { std::filesystem::create_directory(at); }},
    };
    int round = 0;
    for (const auto& plant : plants) {
        for (const auto& name : {own, platform::eventlog::previousFile(own)}) {
            SCOPED_TRACE(std::string(plant.what) + " at " + name.filename().string());
            std::filesystem::remove(own);
            std::filesystem::remove(platform::eventlog::previousFile(own));
            plant.make(name);
            ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", nobody));
            for (const auto& file : {own, platform::eventlog::previousFile(own)}) {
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
        }
    }
    // Its own files are left as they are.
    const std::string before = read(own);
    ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", nobody));
    EXPECT_EQ(read(own), before);
}
