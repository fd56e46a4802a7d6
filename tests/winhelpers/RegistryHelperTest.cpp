#include "Windows/RegistryHelper.h"
#include "Exception.h"
#include "StateDirFixture.h"
#include "StateSeed.h"

#include <QTimeZone>
#include <gtest/gtest.h>
#include <thread>

namespace {

using Type = RegistryHelper::UserPathType;

class StoredSid : public ::testing::Test {
protected:
    void SetUp() override { helper->setUserSidToStore("S-1-5-21-1-2-3-1001"); }
    void TearDown() override {
        helper->setUserSidToStore("");
        helper->setUserSessionIdToStore(0);
    }
    RegistryHelper* helper = RegistryHelper::instance();
};

TEST_F(StoredSid, PathRewriting) {
    struct Case {
        std::string path;
        Type type;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"HKEY_CURRENT_USER\\Software\\X", Type::ToUsersSidPath, "HKEY_USERS\\S-1-5-21-1-2-3-1001\\Software\\X"},
        {"HKEY_USERS\\S-1-5-21-1-2-3-1001\\Software\\X", Type::ToCurrentUserPath, "HKEY_CURRENT_USER\\Software\\X"},
        {"HKEY_LOCAL_MACHINE\\Software\\X", Type::ToUsersSidPath, "HKEY_LOCAL_MACHINE\\Software\\X"},
        {"HKEY_LOCAL_MACHINE\\Software\\X", Type::ToCurrentUserPath, "HKEY_LOCAL_MACHINE\\Software\\X"},
        // Characters, not key boundaries: a longer SID still converts.
        {"HKEY_USERS\\S-1-5-21-1-2-3-10012\\X", Type::ToCurrentUserPath, "HKEY_CURRENT_USER2\\X"},
        // Exact letter case, and no short root names.
        {"hkey_current_user\\X", Type::ToUsersSidPath, "hkey_current_user\\X"},
        {"HKCU\\X", Type::ToUsersSidPath, "HKCU\\X"},
        {"HKEY_CURRENT_USER\\X", static_cast<Type>(7), "HKEY_CURRENT_USER\\X"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper->convertRegistryUserPath(c.path, c.type), c.expected) << c.path;
    }
    helper->setUserSidToStore("");
    EXPECT_EQ(helper->convertRegistryUserPath("HKEY_CURRENT_USER\\X", Type::ToUsersSidPath), "HKEY_CURRENT_USER\\X");
    EXPECT_EQ(helper->getRegistryCurrentUserPath(helper->getUserSidFromStore()), "HKEY_CURRENT_USER");
    EXPECT_EQ(helper->getRegistryCurrentUserPath("S-1-5-18"), "HKEY_USERS\\S-1-5-18");
}

TEST_F(StoredSid, SessionIdMustBeFilledIn) {
    // Before a session id has been stored, reading it throws with the message below; after storing
    // 3 the same call returns 3.
    try {
        helper->getUserSessionIdFromStore();
        FAIL();
    } catch (const tavro::Exception& e) {
        EXPECT_STREQ(e.what(), "storedSerssionId is not filled-in");
    }
    helper->setUserSessionIdToStore(3);
    EXPECT_EQ(helper->getUserSessionIdFromStore(), 3);
}

// Pool threads read the store while the event loop writes it.
TEST_F(StoredSid, StoreReadsRaceNoWrites) {
    std::atomic<bool> stop{false};
    // The reader must only ever see the unchanged path or a fully rewritten one while the main
    // thread keeps replacing the SID. A partly written SID would fail the prefix check.
    std::thread reader([this, &stop] {
        while (!stop) {
            const std::string path =
                helper->convertRegistryUserPath("HKEY_CURRENT_USER\\Software", Type::ToUsersSidPath);
            EXPECT_TRUE(path == "HKEY_CURRENT_USER\\Software" || path.starts_with("HKEY_USERS\\S-1-5-21-")) << path;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        // Even i stores an empty SID, which turns rewriting off, and odd i stores a new SID ending
        // in i; this alternates over 2000 writes.
        helper->setUserSidToStore(i % 2 == 0 ? "" : "S-1-5-21-1-2-3-" + std::to_string(i));
    }
    stop = true;
    reader.join();
}

class RegistrySearch : public tavro::test::StateDirFixture {};

TEST_F(RegistrySearch, FirstKeyEndingWithTheName) {
    const QString root = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor";
    tavro::test::seedRegistryValue(root + "\\Alpha", "Version", "1.0");
    tavro::test::seedRegistryValue(root + "\\Beta\\Signatures", "Version", "2.0");
    tavro::test::seedRegistryValue(root + "\\Beta", "Updated", 7);
    const auto* helper = RegistryHelper::instance();
    // The search returns a value whose key path and value name end with the given name. The
    // expectations show the following. Alpha's Version is found before Beta\Signatures'. A leading
    // key segment narrows the match, and a forward slash works as a separator. The root matches
    // regardless of case, but the value name must match case exactly. A missing root or an
    // unmatched name gives an empty string, and the DWORD 7 comes back as text.
    EXPECT_EQ(helper->registrySearchValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor", "Version"), "1.0");
    EXPECT_EQ(helper->registrySearchValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor", "Signatures\\Version"), "2.0");
    EXPECT_EQ(helper->registrySearchValue("HKEY_LOCAL_MACHINE\\software\\vendor", "Beta/Updated"), "7");
    EXPECT_EQ(helper->registrySearchValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor", "version"), "");
    EXPECT_EQ(helper->registrySearchValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing", "Version"), "");
    // With an empty name under Beta, the Signatures subkey's Version is returned, not Beta's own
    // Updated value.
    EXPECT_EQ(helper->registrySearchValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Beta", ""), "2.0");
}

class TimeValues : public ::testing::Test {
protected:
    // tzset makes the C library reread TZ. Berlin is UTC+1 in winter and UTC+2 in summer, which
    // gives the offsets expected below. TearDown puts back the earlier value.
    void SetUp() override {
        previous = qgetenv("TZ");
        qputenv("TZ", "Europe/Berlin");
        ::tzset();
    }
    void TearDown() override {
        qputenv("TZ", previous);
        ::tzset();
    }
    // Encodes value as size little-endian bytes, lowest byte first, like a binary registry blob.
    // For example, 1 with size 8 gives 0x01 followed by seven zero bytes. A size below 8 keeps
    // only the low bytes.
    static std::string bytes(int64_t value, size_t size = 8) {
        std::string out;
        for (size_t i = 0; i < size; ++i) {
            out += static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xff);
        }
        return out;
    }
    QByteArray previous;
};

TEST_F(TimeValues, ReadersGiveLocalTimeOfUtcMoments) {
    const auto* helper = RegistryHelper::instance();
    const auto epoch = helper->fromRegBinaryEpochTimeInSeconds(bytes(0));
    ASSERT_TRUE(epoch);
    // Epoch 0 is 1970-01-01T00:00Z, which reads as 01:00 Berlin time with an offset of 3600 s.
    EXPECT_EQ(epoch->toString(Qt::ISODate), "1970-01-01T01:00:00");
    EXPECT_EQ(epoch->offsetFromUtc(), 3600);

    // 2024-07-01T12:00:00Z: summer time in Berlin.
    const int64_t summer = 1719835200;
    // Bytes after the first eight are ignored. 1719835200 is 12:00Z, which is 14:00 in Berlin
    // summer time.
    EXPECT_EQ(helper->fromRegBinaryEpochTimeInSeconds(bytes(summer) + "extra")->toString(Qt::ISODate),
              "2024-07-01T14:00:00");
    // FILETIME counts 100 ns ticks since 1601-01-01. 11644473600 s lie between 1601 and 1970, and
    // there are 10^7 ticks per second. The 9999 extra ticks make just under one millisecond, and
    // the equality with 12:00:00 exactly shows they are dropped, not rounded up.
    const int64_t ticks = (summer + 11644473600LL) * 10000000LL + 9999;
    const auto filetime = helper->fromRegBinaryFileTime(bytes(ticks));
    ASSERT_TRUE(filetime);
    EXPECT_EQ(filetime->toUTC(), QDateTime(QDate(2024, 7, 1), QTime(12, 0), QTimeZone::utc()));
    EXPECT_EQ(filetime->timeSpec(), Qt::LocalTime);
    EXPECT_EQ(helper->fromRegBinaryFileTime(bytes(0))->toUTC(),
              QDateTime(QDate(1601, 1, 1), QTime(0, 0), QTimeZone::utc()));

    // Blobs shorter than eight bytes, including an empty one, give no value rather than a partial
    // time.
    for (size_t size : {0u, 1u, 7u}) {
        EXPECT_FALSE(helper->fromRegBinaryFileTime(bytes(ticks, size))) << size;
        EXPECT_FALSE(helper->fromRegBinaryEpochTimeInSeconds(bytes(summer, size))) << size;
    }
}

} // namespace
