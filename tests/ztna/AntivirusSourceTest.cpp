/*
 * Tests of the antivirus collector against registry values and files seeded in the emulated state.
 * Each test writes security-center provider entries plus vendor keys, uninstall entries or
 * database files, runs the collector with a fixed clock, and compares each product's active flag,
 * name, version and day counts in order. m_now is read once per test, so the values built by
 * daysAgo, ticks and epoch agree to the second with the clock handed to collect. A day count of -1
 * is what the tests expect for a value that is absent or does not parse.
 */
#include "HeldFuseMount.h"
#include "LogCapture.h"
#include "SystemFixtures.h"
#include "Windows/RegistryHelper.h"
#include "Ztna/AntivirusInfoCollector.h"
#include "ZtnaFixture.h"
#include "platform/Accounts.h"
#include "platform/PeerChild.h"
#include "platform/Registry.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// The trailing backslash lets a product id be appended directly to form its key path; the two
// uninstall roots below end the same way.
const QString provider = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Security Center\\Provider\\Av\\");
const QString uninstall =
    QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\");
const QString uninstall32 =
    QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\");
const QString kaspersky = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\KasperskyLab\\");
const QString kaspersky32 = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\KasperskyLab\\");
const QString drweb = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Doctor Web\\");
constexpr int activeState = 0x61000;
constexpr int64_t fileTimeOffsetMs = 11644473600000; // 1601-01-01 to 1970-01-01
// Seconds in a day, for QDateTime::addSecs.
constexpr int64_t day = 24 * 3600;

// The fields compared for each product; update and scan are the collector's lastUpdateDays and
// lastScanDays.
struct Expected {
    bool active;
    std::string name;
    std::string version;
    int32_t update;
    int32_t scan;
};

class AntivirusSourceTest : public ztnatest::ZtnaFixture {
protected:
    void TearDown() override {
        // The SID set by the scan-log test is reset to empty so that it does not carry into later
        // tests.
        RegistryHelper::instance()->setUserSidToStore("");
        ZtnaFixture::TearDown();
    }

    // Every test's product uses the default state and is expected active, except the one entry
    // seeded with another state, which is expected inactive.
    static void product(const QString& id, const QString& name, int state = activeState) {
        setReg(provider + id, "DISPLAYNAME", name);
        setReg(provider + id, "STATE", state);
    }

    static QByteArray littleEndian(int64_t value) {
        QByteArray bytes(8, '\0');
        for (int i = 0; i < 8; ++i) {
            // Byte i holds bits 8i to 8i+7, least significant first: 0x0102 gives 02 01 00 00 00
            // 00 00 00.
            bytes[i] = static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xff);
        }
        return bytes;
    }

    QDateTime daysAgo(int days) const { return m_now.addSecs(-days * day); }
    // 100-ns units since 1601: Unix milliseconds plus the offset, times 10000. Example: the Unix
    // epoch gives 11644473600000 × 10000 = 116444736000000000.
    int64_t ticks(const QDateTime& moment) const { return (moment.toMSecsSinceEpoch() + fileTimeOffsetMs) * 10000; }
    QString epoch(const QDateTime& moment) const { return QString::number(moment.toSecsSinceEpoch()); }

    static void touch(const QString& file, const QDateTime& moment) {
        // mkpath makes the missing parent folders; opening WriteOnly creates or empties the file
        // before its modification time is set. A failed assertion returns from touch only.
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.setFileTime(moment, QFileDevice::FileModificationTime));
    }

    std::vector<Expected> collect(const QDateTime& now) const {
        // The collector's clock returns the given moment, so the day counts do not depend on when
        // the test runs, and a test can move "now" across a midnight.
        Ztna::AntivirusInfoCollector collector([now] { return now; });
        QList<QSharedPointer<Ztna::AVInfo>> list;
        collector.collectAvInfo(list);
        std::vector<Expected> found;
        for (const auto& info : list) {
            // The result keeps the collector's list order, which expectProducts compares index by
            // index.
            found.push_back({info->active, info->name, info->version, info->lastUpdateDays, info->lastScanDays});
        }
        return found;
    }

    QDateTime m_now = QDateTime::currentDateTimeUtc();
};

void expectProducts(const std::vector<Expected>& got, const std::vector<Expected>& want) {
    // A fatal check on the size stops before either vector is indexed out of range.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(got[i].active, want[i].active);
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].version, want[i].version);
        EXPECT_EQ(got[i].update, want[i].update);
        EXPECT_EQ(got[i].scan, want[i].scan);
    }
}

TEST_F(AntivirusSourceTest, NoSecurityCenterProductsGiveAnEmptyList) {
    EXPECT_TRUE(collect(m_now).empty());
}

TEST_F(AntivirusSourceTest, DefenderUnderAnyOfItsNamesWithThePlatformFolderVersion) {
    const QString defender = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows Defender");
    setReg(defender, "InstallLocation", "C:\\ProgramData\\Microsoft\\Windows Defender\\Platform\\4.18.24090.11-0\\");
    setReg(defender + "\\Signature Updates", "SignaturesLastUpdated", littleEndian(ticks(daysAgo(3))));
    // Seven of the eight bytes: the expected scan count is -1.
    setReg(defender + "\\Scan", "LastScanRun", littleEndian(ticks(daysAgo(1))).left(7)); // too short: no moment
    // Three provider entries whose names differ in case, wording and script all give the same
    // record name and version, in the order of their ids; only the second, with its other state,
    // is inactive.
    product("{1}", "ЗАЩИТНИКА WINDOWS");
    product("{2}", "Microsoft Defender Antivirus", 0x60100);
    product("{3}", "windows defender");
    // The version is the last folder of InstallLocation without its "-0" ending, and the update is
    // three days from the signature time; the truncated scan value gives -1.
    const Expected defenderInfo{true, "Microsoft : Windows Defender", "4.18.24090.11", 3, -1};
    expectProducts(collect(m_now),
                   {defenderInfo, {false, defenderInfo.name, defenderInfo.version, 3, -1}, defenderInfo});
}

TEST_F(AntivirusSourceTest, KasperskyProductsFromTheRootThatHoldsThem) {
    const QString location = "C:\\Program Files (x86)\\Kaspersky Lab\\KES.12.3.0\\";
    product("{K}", "Kaspersky Endpoint Security для Windows");
    setReg(uninstall + "{KES-GUID}", "DisplayName", "Kaspersky Endpoint Security для Windows");
    setReg(uninstall + "{KES-GUID}", "DisplayVersion", "12.3.0.493");
    setReg(uninstall + "{KES-GUID}", "InstallLocation", location);
    // Only under the 32-bit view; the native root holds another product installed elsewhere.
    setReg(kaspersky32 + "protected\\KES\\environment", "ProductName",
           "Kaspersky Endpoint Security для Windows (11.x)");
    setReg(kaspersky32 + "protected\\KES\\environment", "Ins_ProductPath", location);
    setReg(kaspersky32 + "protected\\KES\\environment", "Ins_ProductVersion", "12.3.0.493");
    setReg(kaspersky32 + "protected\\KES\\Data", "LastSuccessfulUpdate", epoch(daysAgo(2)));
    setReg(kaspersky32 + "protected\\KES\\Data", "LastSuccessfulFullScan", epoch(daysAgo(6)));
    // A second product under the native root, installed in another folder, is not reported: only
    // the entry whose Ins_ProductPath equals the uninstall entry's InstallLocation gives a record,
    // with update 2 and scan 6 from epoch seconds.
    setReg(kaspersky + "protected\\KSC\\environment", "ProductName", "Network Agent");
    setReg(kaspersky + "protected\\KSC\\environment", "Ins_ProductPath",
           "C:\\Program Files\\Kaspersky Lab\\NetworkAgent\\");
    expectProducts(collect(m_now), {{true, "Kaspersky Lab : Kaspersky Endpoint Security", "12.3.0.493", 2, 6}});
}

TEST_F(AntivirusSourceTest, SmallOfficeSecurityTakesItsVersionAndTickCountDays) {
    const QString location = "C:\\Program Files\\Kaspersky Lab\\KSOS\\";
    product("{S}", "Kaspersky Small Office Security");
    setReg(uninstall32 + "KSOS", "DisplayName", "Kaspersky Small Office Security");
    setReg(uninstall32 + "KSOS", "DisplayVersion", "21.3");
    setReg(uninstall32 + "KSOS", "InstallLocation", location);
    setReg(kaspersky + "AVP21.3\\environment", "ProductName", "Kaspersky Small Office Security");
    setReg(kaspersky + "AVP21.3\\environment", "Ins_ProductPath", location);
    // The reported version is this full ProductVersion, not the uninstall entry's shorter "21.3".
    setReg(kaspersky + "AVP21.3\\environment", "ProductVersion", "21.3.10.391");
    // Tick counts from 1601-01-01 UTC: 23:30 UTC four days ago is four UTC days whatever the local zone.
    setReg(kaspersky + "AVP21.3\\Data", "LastSuccessfulUpdate", QString::number(ticks(daysAgo(4))));
    // daysAgo(0) is m_now itself, so the scan count is 0.
    setReg(kaspersky + "AVP21.3\\Data", "LastScanStopTime", QString::number(ticks(daysAgo(0))));
    expectProducts(collect(m_now), {{true, "Kaspersky Lab : Kaspersky Small Office Security", "21.3.10.391", 4, 0}});
}

TEST_F(AntivirusSourceTest, AMalformedNumberGivesNoValueAWarnLineAndTheOtherProductsStay) {
    // The capture holds the collector's log lines, so the warnings naming each malformed value can
    // be checked.
    tavro::test::LogCapture log("AntivirusInfoCollector");
    product("{D}", "Windows Defender");
    product("{K}", "Kaspersky Endpoint Security");
    setReg(kaspersky + "KES\\environment", "ProductName", "Kaspersky Endpoint Security");
    setReg(kaspersky + "KES\\Data", "LastSuccessfulUpdate", "abc");
    // "abc" is no number and this twenty-digit value exceeds any 64-bit integer; both give -1 and
    // one warning each.
    setReg(kaspersky + "KES\\Data", "LastSuccessfulFullScan", "99999999999999999999");
    setReg(kaspersky + "KES\\environment", "Ins_ProductVersion", "11.0");
    // The first product, with no keys of its own seeded, still reports with an empty version, and
    // the malformed values do not drop the second product.
    expectProducts(collect(m_now), {{true, "Microsoft : Windows Defender", "", -1, -1},
                                    {true, "Kaspersky Lab : Kaspersky Endpoint Security", "11.0", -1, -1}});
    EXPECT_TRUE(log.mentions("LastSuccessfulUpdate"));
    EXPECT_TRUE(log.mentions("LastSuccessfulFullScan"));
}

TEST_F(AntivirusSourceTest, AnEmptyNameLooksUpNoUninstallEntry) {
    // An empty name takes no version from the uninstall entry, though one is present.
    product("{E}", "");
    setReg(uninstall + "AnyProduct", "DisplayName", "Any Product");
    setReg(uninstall + "AnyProduct", "DisplayVersion", "9.9");
    expectProducts(collect(m_now), {{true, "", "", -1, -1}});
}

TEST_F(AntivirusSourceTest, DoctorWebDatabaseTimesScanLogAndLocationMismatch) {
    // Both folders lie under the test's state directory.
    const QString home = QString::fromStdString((stateDir() / "home").string());
    const QString vdb = QString::fromStdString((stateDir() / "vdb").string());
    touch(vdb + "/drwtoday.vdb", daysAgo(1));
    touch(vdb + "/drwrsup.vdb", daysAgo(5));
    touch(vdb + "/dwn.vdb", daysAgo(9));
    // Only the .vdb files count: the oldest of them is nine days old, which gives update 9, while
    // the 30-day text file is left out.
    touch(vdb + "/older.txt", daysAgo(30));
    // The scan log under the user profile folder seeded below gives scan 2.
    touch(home + "/Doctor Web/dwscanner.log", daysAgo(2));
    const QString scan = drweb + "Scanning Engine\\Machine\\DrWebEngine\\Settings\\Scan";
    setReg(scan, "VdbPath", vdb);
    setReg("HKEY_CURRENT_USER\\Volatile Environment", "USERPROFILE", home);
    setReg(drweb + "InstalledComponents", "InstallPath", "C:\\Program Files\\DrWeb\\");
    product("{W}", "Dr.Web Security Space");
    setReg(uninstall + "{DRW}", "DisplayName", "Dr.Web Security Space");
    setReg(uninstall + "{DRW}", "DisplayVersion", "12.0");
    setReg(uninstall + "{DRW}", "InstallLocation", "C:\\Program Files\\DrWeb\\");

    // Without the engine's time stamp: the oldest database file.
    expectProducts(collect(m_now), {{true, "DrWeb : Dr.Web Security Space", "12.0", 9, 2}});
    // With it: the stamp, epoch seconds in a binary value.
    setReg(scan, "vdbbdtime", littleEndian(daysAgo(4).toSecsSinceEpoch()));
    // The four-day stamp replaces the oldest file's nine days; the scan count stays 2.
    expectProducts(collect(m_now), {{true, "DrWeb : Dr.Web Security Space", "12.0", 4, 2}});
    // Installed somewhere the Doctor Web key does not name: the record stays as it was.
    setReg(uninstall + "{DRW}", "InstallLocation", "D:\\Other\\");
    // With the install folders apart, the name loses its vendor prefix and both day counts are -1.
    expectProducts(collect(m_now), {{true, "Dr.Web Security Space", "12.0", -1, -1}});
}

// The scan log's folder is the connected user's word, from the user's own hive: only the user looks there, under a
// deadline. A link to what only root may see shows nothing, a folder that never answers costs the deadline, and the
// user's own log is found.
TEST_F(AntivirusSourceTest, DrWebScanLogIsLookedUpOnlyAsTheHivesUserAndWithinTheDeadline) {
    using namespace std::chrono;
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to add a user";
    }
    const tavro::test::TestUser user;
    ASSERT_TRUE(user.valid());
    // The SID of the new user's account; the hive path is built from it.
    const std::string sid = platform::accounts::accountForUid(user.uid()).sid;
    ASSERT_TRUE(platform::provideUserHive(user.uid()));
    const auto hive = platform::registryDirectory() / "HKEY_USERS" / sid / "ntuser.reg";
    // Rewrites the whole hive with one USERPROFILE value and gives it to the user; the result says
    // whether chown worked.
    const auto profileIs = [&](const std::filesystem::path& profile) {
        std::ofstream(hive, std::ios::trunc)
            << "[Volatile Environment]\n\"USERPROFILE\"=\"" << profile.string() << "\"\n";
        return ::chown(hive.c_str(), user.uid(), user.gid()) == 0;
    };
    // The HKEY_CURRENT_USER values this test depends on come from the hive of this SID.
    RegistryHelper::instance()->setUserSidToStore(sid);
    product("{W}", "Dr.Web Security Space");

    // Root's own log, in a folder only root may enter, and the user's home beside it.
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    // base is opened to 0755 so that the user can reach its home inside it.
    ASSERT_EQ(::chmod(base.path().toLocal8Bit().constData(), 0755), 0);
    const std::filesystem::path root = base.filePath("root-only").toStdString();
    touch(QString::fromStdString((root / "Doctor Web" / "dwscanner.log").string()), daysAgo(5));
    // The mode is narrowed after touch, which had to make the folders and the log inside first.
    ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
    const std::filesystem::path home = base.filePath("home").toStdString();
    std::filesystem::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), user.uid(), user.gid()), 0);

    const auto expectScan = [&](int32_t days) {
        const auto found = collect(m_now);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].scan, days);
    };
    {
        SCOPED_TRACE("the user's own log");
        touch(QString::fromStdString((home / "Doctor Web" / "dwscanner.log").string()), daysAgo(2));
        ASSERT_TRUE(profileIs(home));
        expectScan(2);
        // Removing the user's folder frees its name for the link in the next case.
        std::filesystem::remove_all(home / "Doctor Web");
    }
    {
        SCOPED_TRACE("a link to root's folder");
        // The user's folder name now points to root's folder: the expected scan is -1, not the
        // five days of root's log.
        std::filesystem::create_directory_symlink(root / "Doctor Web", home / "Doctor Web");
        expectScan(-1);
        std::filesystem::remove(home / "Doctor Web");
    }
    {
        SCOPED_TRACE("a profile that is root's folder itself");
        ASSERT_TRUE(profileIs(root));
        expectScan(-1);
    }

    const auto held = std::filesystem::path(base.filePath("held").toStdString());
    std::filesystem::create_directory(held);
    // A FUSE mount on held whose lookups are held without an answer until released.
    tavro::test::HeldFuseMount fuse(held, tavro::test::HeldFuseMount::Holds::Lookups);
    if (!fuse.valid()) {
        // A skip here comes after three cases have run, and before the timeout is changed.
        GTEST_SKIP() << fuse.whyNot();
    }
    SCOPED_TRACE("a folder that never answers");
    const auto deadline = milliseconds(500);
    // The timeout is restored before the assertions below, so a failing assertion cannot leave the
    // shorter value in place for later tests.
    platform::PeerChild::setTimeout(deadline);
    ASSERT_TRUE(profileIs(held));
    // Aside, so that a look that waits cannot hold the test: the folder is let go then.
    const auto start = steady_clock::now();
    // The collection runs on another thread so this one can still release the mount; it gets three
    // seconds beyond the deadline.
    auto run = std::async(std::launch::async, [&] { return collect(m_now); });
    const bool inTime = run.wait_for(deadline + seconds(3)) == std::future_status::ready;
    if (!inTime) {
        // Releasing lets a held lookup return, so run.get() ends and the failure is reported
        // instead of the test hanging.
        fuse.release();
    }
    const auto found = run.get();
    const auto took = duration_cast<milliseconds>(steady_clock::now() - start);
    platform::PeerChild::setTimeout(platform::PeerChild::defaultTimeout);
    ASSERT_TRUE(inTime) << "the look waited for the folder for " << took.count() << " ms";
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].scan, -1);
}

TEST_F(AntivirusSourceTest, ComodoTakesTheLastMatchingUninstallNameAndLocalDays) {
    product("{C}", "COMODO Antivirus");
    setReg(uninstall + "COMODO-A", "DisplayName", "COMODO Firewall");
    setReg(uninstall + "Other", "DisplayName", "Comodo Dragon");
    // Of the matching uninstall entries, this later one under the 32-bit root gives the reported
    // name and version; the mixed-case name under "Other" is not taken.
    setReg(uninstall32 + "COMODO-B", "DisplayName", "COMODO Internet Security Premium");
    setReg(uninstall32 + "COMODO-B", "DisplayVersion", "12.2.2.8012");
    setReg("HKEY_LOCAL_MACHINE\\SOFTWARE\\COMODO\\CIS\\Data", "AvDbUpdateDate", epoch(daysAgo(7)));
    // Seven days under the native root and three under the 32-bit view: the expected update is 3,
    // the 32-bit value.
    setReg("HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\COMODO\\CIS\\Data", "AvDbUpdateDate", epoch(daysAgo(3)));
    // A scan time three days ahead gives -3, a negative count and not -1.
    setReg("HKEY_LOCAL_MACHINE\\SOFTWARE\\COMODO\\CIS\\Data", "Scan.{F140D794-60B6-4F00-9235-D6457AA25B22}",
           epoch(daysAgo(-3))); // in the future
    expectProducts(collect(m_now), {{true, "COMODO Internet Security Premium", "12.2.2.8012", 3, -3}});
}

TEST_F(AntivirusSourceTest, LocalDaysCountLocalMidnightsInMoscow) {
    const QByteArray previous = qgetenv("TZ");
    // Both the old value and whether TZ was set are kept, so an unset TZ is unset again, not set
    // to empty; tzset makes the C library read the change.
    const bool hadTz = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", "Europe/Moscow");
    ::tzset();
    product("{C}", "COMODO Antivirus");
    // 00:30 in Moscow, UTC+3, is 21:30 UTC the day before. That one UTC day precedes both "now"
    // values, yet the Moscow dates give 0 and then 1.
    const QDateTime updated(QDate(2026, 3, 10), QTime(0, 30), QTimeZone("Europe/Moscow"));
    setReg("HKEY_LOCAL_MACHINE\\SOFTWARE\\COMODO\\Data", "AvDbUpdateDate", epoch(updated));
    const QDateTime lateThatDay(QDate(2026, 3, 10), QTime(23, 59), QTimeZone("Europe/Moscow"));
    const auto sameDay = collect(lateThatDay);
    const auto nextDay = collect(lateThatDay.addSecs(60));
    // TZ is restored before the assertions, so a failing one cannot leave Moscow time for later
    // tests.
    if (hadTz) {
        qputenv("TZ", previous);
    } else {
        qunsetenv("TZ");
    }
    ::tzset();
    ASSERT_EQ(sameDay.size(), 1u);
    ASSERT_EQ(nextDay.size(), 1u);
    // 20:59 and 21:00 UTC: one UTC date, two Moscow dates.
    EXPECT_EQ(sameDay[0].update, 0);
    EXPECT_EQ(nextDay[0].update, 1);
}

} // namespace
