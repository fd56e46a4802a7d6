/*
 * Tests platform::osfacts, which parses os-release text and reports the machine's operating-system
 * facts. Without the emulated Windows version key, the facts come from os-release and uname. Once
 * the key holds a text ProductName, Windows facts replace them. The fixture gives each test a
 * state folder whose emulated registry seedWindows writes into. OsReleaseParse needs no such
 * folder and is a plain TEST.
 */
#include "platform/OsFacts.h"
#include "StateDirFixture.h"
#include "platform/LastError.h"
#include "platform/Registry.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace {

namespace osfacts = platform::osfacts;

class OsFactsTest : public tavro::test::StateDirFixture {
protected:
    // Later calls add to or overwrite values on the same key, which the DisplayVersion change
    // further down relies on.
    void seedWindows(const QVariantMap& values) {
        auto key = platform::openRegistryPath(QString::fromUtf8(osfacts::windowsVersionKey.data()));
        for (auto it = values.begin(); it != values.end(); ++it) {
            key->setValue(it.key(), it.value());
        }
    }
};

// Comment lines and lines without "=" are skipped. Keys and unquoted values are trimmed of spaces
// and "\r". Double quotes honour backslash escapes, while single quotes keep their text as
// written, so '' stays.
TEST(OsReleaseParse, QuotingEscapesCommentsAndJunk) {
    const auto release = osfacts::parseOsRelease("# a comment\n"
                                                 "NAME=\"Debian GNU/Linux\"\n"
                                                 "  ID=debian  \r\n"
                                                 "PRETTY_NAME='Debian 12 (it''s)'\n"
                                                 "not a line\n"
                                                 "VERSION_ID=\"12 \\\"q\\\" \\\\\"\n"
                                                 "ID_LIKE=whatever\n");
    EXPECT_EQ(release.name, "Debian GNU/Linux");
    EXPECT_EQ(release.id, "debian");
    EXPECT_EQ(release.prettyName, "Debian 12 (it''s)");
    EXPECT_EQ(release.versionId, "12 \"q\" \\");
    const auto empty = osfacts::parseOsRelease("");
    EXPECT_TRUE(empty.id.empty() && empty.name.empty() && empty.prettyName.empty() && empty.versionId.empty());
    // A missing closing quote leaves the text as written.
    EXPECT_EQ(osfacts::parseOsRelease("ID=\"open").id, "\"open");
}

// Expectations come from readOsRelease and uname on the running machine, so the test holds on any
// Linux distribution. Type maps to ID, name to PRETTY_NAME, version to VERSION_ID, vendor to NAME
// and build to the kernel release.
TEST_F(OsFactsTest, WithoutTheWindowsKeyTheRealFactsAreReported) {
    const auto release = osfacts::readOsRelease();
    ASSERT_TRUE(release.has_value());
    utsname names{};
    ASSERT_EQ(::uname(&names), 0);

    const auto facts = osfacts::current();
    EXPECT_FALSE(facts.windows);
    EXPECT_FALSE(osfacts::emulatesWindows());
    EXPECT_EQ(facts.type, release->id);
    EXPECT_FALSE(facts.type.empty());
    EXPECT_EQ(facts.name, release->prettyName);
    EXPECT_EQ(facts.version, release->versionId);
    EXPECT_EQ(facts.vendor, release->name);
    EXPECT_EQ(facts.build, names.release);
    EXPECT_EQ(facts.arch, names.machine);
    EXPECT_EQ(facts.kernel, "linux");
}

TEST_F(OsFactsTest, TheEmulatedWindowsKeyTakesOverWhenItHoldsAProductName) {
    seedWindows({{"ProductName", "Windows 10 Pro"},
                 {"DisplayVersion", ""},
                 {"CurrentVersion", "6.3"},
                 {"CurrentBuild", "19045"},
                 {"CurrentBuildNumber", "19045"}});
    const auto facts = osfacts::current();
    EXPECT_TRUE(facts.windows);
    EXPECT_EQ(facts.type, "windows");
    EXPECT_EQ(facts.name, "Windows 10 Pro");
    EXPECT_EQ(facts.version, "6.3"); // an empty DisplayVersion falls back
    EXPECT_EQ(facts.build, "19045");
    EXPECT_EQ(facts.kernel, "winnt");
    EXPECT_EQ(facts.vendor, "Microsoft");
    EXPECT_FALSE(facts.arch.empty());

    seedWindows({{"DisplayVersion", "22H2"}});
    // A non-empty DisplayVersion takes precedence over CurrentVersion.
    EXPECT_EQ(osfacts::current().version, "22H2");
    // Value names are found whatever their case.
    EXPECT_EQ(osfacts::windowsVersionValue("productname").value_or(""), "Windows 10 Pro");
}

TEST_F(OsFactsTest, MissingAndNonTextValuesAreFailedReads) {
    // With no key at all, the read fails and leaves FileNotFound as the last error.
    EXPECT_FALSE(osfacts::windowsVersionValue("ProductName").has_value());
    EXPECT_EQ(platform::getLastError(), platform::win32::FileNotFound);

    // A number in ProductName and raw bytes in CurrentBuild are not text. They are failed reads
    // with InvalidData, so a non-text ProductName does not switch the facts to Windows.
    seedWindows({{"ProductName", 10}, {"CurrentBuild", QByteArray("\x01\x02", 2)}});
    EXPECT_FALSE(osfacts::windowsVersionValue("ProductName").has_value());
    EXPECT_EQ(platform::getLastError(), platform::win32::InvalidData);
    EXPECT_FALSE(osfacts::emulatesWindows());
    EXPECT_FALSE(osfacts::current().windows);
}

} // namespace
