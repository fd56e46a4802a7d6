/*
 * Exercises TemporaryFile and WriteArchive against the fixture's state directory. It covers how
 * temporary names are built and refused, the read, write and close states, zip entries and refused
 * appends, and failure on a full file system. Exceptions are compared by their what() text through
 * thrownText, so the exact messages are part of what is checked. The full-disk test mounts a 64
 * KiB tmpfs over the temporary directory, and TearDown detaches that mount before the base fixture
 * tears down.
 */
#include "DiagnosticsSupport.h"
#include "StateDirFixture.h"
#include "TemporaryFile.h"
#include "WriteArchive.h"
#include "platform/StateDir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

class StorageTest : public tavro::test::StateDirFixture {
protected:
    void TearDown() override {
        // MNT_DETACH unmounts even while a file in the tmpfs is still open. This runs before the
        // base teardown, which then sees the plain directory again.
        if (m_mounted) {
            ::umount2(platform::tempDirectory().c_str(), MNT_DETACH);
        }
        StateDirFixture::TearDown();
    }

    // The temporary directory becomes a 64 KiB file system.
    void fillableTempDirectory() {
        // Mounting needs root; without it the assertion fails the test here.
        ASSERT_EQ(::mount("tavro-diag-full", platform::tempDirectory().c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0);
        m_mounted = true;
    }

    bool m_mounted = false;
};

// Returns the message of any std::exception that f throws, or the sentinel "(nothing thrown)".
// Exceptions of other types propagate.
template <typename F> std::string thrownText(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST_F(StorageTest, TemporaryFileNamesAndChecks) {
    // Each accepted prefix must produce a name that begins with its first three characters. An
    // empty prefix falls back to digits of the pid. Names made only of dots, names with a space
    // and non-ASCII names are refused.
    const struct {
        std::string prefix;
        bool accepted;
        std::string start;
    } prefixes[] = {
        {"tvr", true, "tvr"},
        {"ClientLogCollectTask", true, "Cli"},
        {"a.b-c_9", true, "a.b"},
        {"", true, std::to_string(::getpid()).substr(0, 3)},
        {"...", false, ""},
        {"with space", false, ""},
        {"\xc3\xa9t\xc3\xa9", false, ""},
    };
    for (const auto& c : prefixes) {
        if (!c.accepted) {
            EXPECT_EQ(thrownText([&] { TemporaryFile("sub", c.prefix, false); }),
                      "Incorrect temporary filename prefix: \"" + c.prefix + "\"");
            continue;
        }
        TemporaryFile file("sub", c.prefix, false);
        const auto name = file.filepath().filename().string();
        EXPECT_TRUE(name.starts_with(c.start)) << name;
        EXPECT_TRUE(name.ends_with(".TMP")) << name;
        // The name is the start, four more characters, and ".TMP". For "tvr" that gives 3 + 8 = 11
        // characters.
        EXPECT_EQ(name.size(), c.start.size() + 8) << name;
        EXPECT_EQ(file.filepath().parent_path(), platform::tempDirectory() / "sub");
    }
    // The subdirectory is created owner-only.
    EXPECT_EQ(fs::status(platform::tempDirectory() / "sub").permissions(), fs::perms::owner_all);
    // Any `.` or `..` component in the subdirectory path is refused.
    for (const char* bad : {"a/../b", "./a", ".."}) {
        EXPECT_EQ(thrownText([&] { TemporaryFile(bad, "tvr", false); }),
                  std::string("Incorrect subdirectory path: \"") + bad + "\"");
    }
    // A file or a link where the folder should be.
    std::ofstream(platform::tempDirectory() / "plain") << "x";
    // A symlink to a real directory still counts as "not a directory".
    fs::create_directory_symlink("/tmp", platform::tempDirectory() / "link");
    for (const char* taken : {"plain", "link"}) {
        // Built by appending: GCC 12 at -O3 misreads a prepend to a temporary string (-Wrestrict).
        EXPECT_EQ(thrownText([&] { TemporaryFile(taken, "tvr", false); }),
                  std::string(1, '"')
                      .append((platform::tempDirectory() / taken).string())
                      .append("\" already exists but it is not a directory"));
    }
}

TEST_F(StorageTest, TemporaryFileReadWriteAndStates) {
    auto file = std::make_shared<TemporaryFile>("sub", "tvr", true);
    EXPECT_TRUE(file->eof());
    // Null data is refused even with length 0. A zero-length write from a real buffer is accepted.
    EXPECT_EQ(thrownText([&] { file->write(nullptr, 0); }), "Incorrect data");
    const std::string bytes(8193, 'q');
    file->write(bytes.data(), bytes.size());
    file->write(bytes.data(), 0);
    file->seekBegin();
    std::array<char, TemporaryFile::blockSize> block{};
    // The 8193 bytes come back as one full 8192-byte block, then 1 byte. eof() turns true only
    // after the last byte, and a read after that returns 0.
    EXPECT_EQ(file->read(block), 8192u);
    EXPECT_FALSE(file->eof());
    EXPECT_EQ(file->read(block), 1u);
    EXPECT_TRUE(file->eof());
    EXPECT_EQ(file->read(block), 0u);
    // Read-only is refused while the file is open. After closing a delete-on-close file, it is
    // refused because the file is gone.
    EXPECT_EQ(thrownText([&] { file->setReadOnly(); }), "Temporary file opened");
    const auto path = file->filepath();
    file->close();
    EXPECT_FALSE(fs::exists(path)); // deleted on close
    EXPECT_EQ(thrownText([&] { file->setReadOnly(); }), "Temporary file deleted after close");
    EXPECT_EQ(thrownText([&] { file->read(block); }), "Temporary file closed");

    // A kept file stays complete when destroyed open; rename and read-only work once closed.
    fs::path kept;
    {
        // The third constructor argument decides deletion. With false, the three written bytes
        // survive destruction; with true, the file disappears.
        TemporaryFile keep("sub", "tvr", false);
        keep.write("abc", 3);
        kept = keep.filepath();
    }
    EXPECT_EQ(fs::file_size(kept), 3u);
    {
        TemporaryFile deleted("sub", "tvr", true);
        kept = deleted.filepath();
    }
    EXPECT_FALSE(fs::exists(kept));
    // Rename and read-only both work on a closed kept file. filepath() then reports the new path,
    // and the mode is 0444.
    TemporaryFile moved("sub", "tvr", false);
    moved.close();
    const auto target = platform::tempDirectory() / "moved.bin";
    moved.rename(target);
    moved.setReadOnly();
    EXPECT_EQ(moved.filepath(), target);
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0444));
}

TEST_F(StorageTest, ArchiveEntriesAndRefusals) {
    fs::path archivePath;
    {
        WriteArchive archive("diagnostics_x", "tvr");
        archive.appendBuffer("{}", 2, "system/system_info.json");
        // A second entry with the same name is refused. So are a `.` component, a `..` component
        // and a trailing slash.
        EXPECT_EQ(thrownText([&] { archive.appendBuffer("{}", 2, "system/system_info.json"); }),
                  "File \"system/system_info.json\" is already in archive");
        for (const char* bad : {"a/./b", "../x", "dir/"}) {
            EXPECT_FALSE(thrownText([&] { archive.appendBuffer("x", 1, bad); }).empty());
        }
        EXPECT_EQ(thrownText([&] { archive.appendBuffer(nullptr, 0, "null"); }), "Incorrect data");
        archive.appendBuffer("", 0, "empty");
        // The sizes 0, 8192 and 8193 sit around one block boundary of the copied file.
        for (size_t size : {size_t{0}, size_t{8192}, size_t{8193}}) {
            auto file = std::make_shared<TemporaryFile>("diagnostics_x", "tvr", true);
            const std::string bytes(size, 'z');
            file->write(bytes.data(), bytes.size());
            archive.appendFile(file, "file" + std::to_string(size));
        }
        archivePath = (*archive.temporaryFile())->filepath();
        // Destroyed open: the archive is finished into its file.
    }
    ASSERT_TRUE(diag_test::zipTestPasses(archivePath));
    const auto entries = diag_test::zipEntries(archivePath);
    // Only the five accepted appends are present, in append order; none of the refused ones left
    // an entry. Every entry is owner-read-only, and the JSON entry is deflated.
    ASSERT_EQ(entries.size(), 5u);
    const char* names[] = {"system/system_info.json", "empty", "file0", "file8192", "file8193"};
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, names[i]);
        EXPECT_EQ(entries[i].permissions, "-r--------");
    }
    EXPECT_EQ(entries[0].method, "defN");
    EXPECT_EQ(diag_test::entryBytes(archivePath, "system/system_info.json"), "{}");
    EXPECT_EQ(diag_test::entryBytes(archivePath, "file8193").size(), 8193);

    WriteArchive closed("diagnostics_x", "tvr");
    closed.close();
    EXPECT_EQ(thrownText([&] { closed.appendBuffer("x", 1, "a"); }), "Archive closed");
}

TEST_F(StorageTest, FullDiskFailsTheArchiveAndRemovesItsFile) {
    fillableTempDirectory();
    WriteArchive archive("diagnostics_full", "tvr");
    const auto path = (*archive.temporaryFile())->filepath();
    // Random bytes do not compress: far more than the file system holds.
    std::string noise(512 * 1024, '\0');
    // A fixed seed makes the pseudo-random bytes the same on every run. Taking the top byte of
    // each state gives 512 KiB of data that does not compress, far more than the 64 KiB file
    // system holds.
    uint32_t state = 12345;
    for (auto& c : noise) {
        state = state * 1103515245 + 12345;
        c = static_cast<char>(state >> 24);
    }
    const auto text = thrownText([&] { archive.appendBuffer(noise.data(), noise.size(), "noise"); });
    EXPECT_NE(text, "(nothing thrown)");
    // The failed archive removes its own file, and from then on every append and close reports
    // "Archive failed".
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(thrownText([&] { archive.appendBuffer("x", 1, "more"); }), "Archive failed");
    EXPECT_EQ(thrownText([&] { archive.close(); }), "Archive failed");
}

} // namespace
