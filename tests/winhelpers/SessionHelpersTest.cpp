/*
 * Tests WinApiHelpers and os_specific calls against session, account and domain data seeded into
 * the fixture's state directory. Covered are picking the active session, a session's user and
 * environment, SID and domain lookups, the uid-to-SID mapping, GUID text, UTF-8 and wide text
 * conversion, and binding exported functions. Failures surface as exceptions whose text carries a
 * Win Error code and its message. The tests compare that whole string, including the trailing
 * CRLF.
 */
#include "Exception.h"
#include "OsSpecific.h"
#include "StateDirFixture.h"
#include "StateSeed.h"
#include "Windows/WinApiHelpers.h"
#include "platform/Accounts.h"
#include "platform/Machine.h"
#include "platform/Sessions.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <optional>
#include <strings.h>

namespace {

using platform::sessions::State;
using tavro::test::makeSession;

class SessionHelpers : public tavro::test::StateDirFixture {};

// Which states count: the active session for starting programs, and the listed sessions of the tracker.
TEST_F(SessionHelpers, ActiveSessionIsTheFirstActiveOrConnectedOne) {
    struct Case {
        std::vector<State> states; // sessions 1, 2, ... in table order
        int expected;
    };
    // States are given to sessions 1, 2, … in order, and the answer is the id of the first session
    // that is Active or Connected. None of the other eight states qualifies, so that case and the
    // empty table give -1. Both {Disconnected, Connected, Active} and {Listen, Active, Connected}
    // give 2, whether Connected or Active comes first.
    const std::vector<Case> cases = {
        {{}, -1},
        {{State::Disconnected, State::Listen, State::Idle, State::Down, State::Init, State::Shadow, State::Reset,
          State::ConnectQuery},
         -1},
        {{State::Disconnected, State::Connected, State::Active}, 2},
        {{State::Listen, State::Active, State::Connected}, 2},
    };
    for (const auto& c : cases) {
        // Removing the table file before each case keeps sessions from the previous case from
        // being counted.
        std::filesystem::remove(platform::sessions::tableFile());
        for (size_t i = 0; i < c.states.size(); ++i) {
            tavro::test::seedSession(makeSession(static_cast<uint32_t>(i + 1), c.states[i], "u"));
        }
        EXPECT_EQ(WinApiHelpers::getActiveUserSession(), c.expected) << c.states.size();
    }
    // Without an active session nothing is started, and nothing is raised.
    EXPECT_FALSE(WinApiHelpers::launchWindowsProcessAsUser("/bin/true", "x"));
}

TEST_F(SessionHelpers, SessionUserAndEnvironment) {
    // The environment mixes an entry starting with '=', a value that itself contains '=', an empty
    // value, and a mixed-case Path name.
    tavro::test::seedSession(makeSession(3, State::Active, "alice", "CORP", 0, false,
                                         {"=C:=C:\\", "HOME=/home/alice", "LOGIN=alice=admin", "EMPTY=", "Path=/x"}));
    tavro::test::seedSession(makeSession(4, State::Connected));
    EXPECT_EQ(WinApiHelpers::GetSessionUserNameAndDomain(3), (std::pair<std::string, std::string>{"alice", "CORP"}));
    // A session seeded without a user gives an empty name and domain. An id missing from the table
    // throws with error 87.
    EXPECT_EQ(WinApiHelpers::GetSessionUserNameAndDomain(4), (std::pair<std::string, std::string>{"", ""}));
    try {
        WinApiHelpers::GetSessionUserNameAndDomain(99);
        FAIL();
    } catch (const tavro::Exception& e) {
        EXPECT_STREQ(e.what(), "Get session user name. Win Error = 87: The parameter is incorrect.\r\n");
    }

    // Each entry is split at its first '=' only, so LOGIN keeps the '=' inside its value. Names
    // match case exactly: PATH misses, while Path finds /x. An empty or unknown name gives an
    // empty string rather than an error, and an empty name does not match the entry that begins
    // with '='.
    const std::vector<std::pair<std::string, std::string>> lookups = {
        {"HOME", "/home/alice"},
        {"LOGIN", "alice=admin"},
        {"EMPTY", ""},
        {"PATH", ""},
        {"Path", "/x"},
        {"", ""},
        {"NOPE", ""},
    };
    for (const auto& [name, value] : lookups) {
        EXPECT_EQ(os_specific::getUserEnviroment(3, name), value) << name;
    }
    // A session nobody has logged on to has no user token.
    try {
        // Session 4 was seeded without a user, so there is no token to read its environment from.
        os_specific::getUserEnviroment(4, "HOME");
        FAIL();
    } catch (const tavro::Exception& e) {
        EXPECT_STREQ(e.what(), "Failed to call WTSQueryUserToken. Win Error = 1008: An attempt was made to "
                               "reference a token that does not exist.\r\n");
    }
    tavro::test::seedSession(makeSession(5, State::Active, "bob", "CORP", 0, false, {"A=1", "broken"}));
    // An entry without '=' does not stop a name found before it (A). A search that reaches it, as
    // for B, throws.
    EXPECT_EQ(os_specific::getUserEnviroment(5, "A"), "1");
    EXPECT_THROW(os_specific::getUserEnviroment(5, "B"), tavro::Exception);
}

TEST_F(SessionHelpers, AccountsAndDomains) {
    tavro::test::seedAccount("S-1-5-21-1-2-3-1001", "alice", "CORP");
    // Account and domain names compare regardless of case. root maps to S-1-5-18 with an empty
    // domain, and so does SYSTEM with NT AUTHORITY. A system user with the computer name as domain
    // gets S-1-22-1- plus its uid, here 1 for daemon.
    EXPECT_EQ(WinApiHelpers::GetUserSID("ALICE", "corp"), "S-1-5-21-1-2-3-1001");
    EXPECT_EQ(WinApiHelpers::GetUserSID("root", ""), "S-1-5-18");
    EXPECT_EQ(WinApiHelpers::GetUserSID("SYSTEM", "NT AUTHORITY"), "S-1-5-18");
    EXPECT_EQ(WinApiHelpers::GetUserSID("daemon", platform::computerName()), "S-1-22-1-1");
    try {
        // A known account under a domain it does not belong to fails with error 1332.
        WinApiHelpers::GetUserSID("alice", "OTHER");
        FAIL();
    } catch (const tavro::Exception& e) {
        EXPECT_STREQ(e.what(), "Failed to call LookupAccountNameA to get needed buffer size. Win Error = 1332: No "
                               "mapping between account names and security IDs was done.\r\n");
    }

    // Before any domain is joined, the name is empty. After joining and registering the short
    // name, getDomainName gives the DNS name, and GetDomainFQDN maps the short name to it
    // regardless of case. An unknown domain throws error 1355.
    EXPECT_EQ(os_specific::getDomainName(), L"");
    ASSERT_TRUE(platform::domain::setJoinedDomain("corp.example.test"));
    ASSERT_TRUE(platform::domain::addDomain("CORP", "corp.example.test"));
    EXPECT_EQ(os_specific::getDomainName(), L"corp.example.test");
    EXPECT_EQ(WinApiHelpers::GetDomainFQDN("corp"), "corp.example.test");
    try {
        WinApiHelpers::GetDomainFQDN("ELSEWHERE");
        FAIL();
    } catch (const tavro::Exception& e) {
        EXPECT_STREQ(e.what(), "Failed to call DsGetDcNameA. Win Error = 1355: The specified domain either does not "
                               "exist or could not be contacted.\r\n");
    }
}

// Each uid has one SID, letter case aside: root only the system account's, every other uid its own spelling; other
// spellings and the uid that stands for none name no account.
TEST_F(SessionHelpers, EachUidHasOneSid) {
    tavro::test::seedAccount("S-1-5-21-1-2-3-1001", "alice", "CORP");
    // Only the canonical decimal form maps to a uid, and the S-1-22-1 prefix may be in either
    // case. Leading zeros, an empty number, trailing characters, 0 (root belongs to S-1-5-18), and
    // 4294967295 or anything larger give no uid. 4294967294 is the largest accepted.
    const struct {
        std::string sid;
        std::optional<uid_t> uid;
    } cases[] = {
        {"S-1-5-18", 0},
        {"s-1-5-18", 0},
        {"S-1-22-1-1", 1},
        {"s-1-22-1-1", 1},
        {"S-1-22-1-4294967294", 4294967294u},
        {"S-1-22-1-0", std::nullopt},
        {"s-1-22-1-0", std::nullopt},
        {"S-1-22-1-00", std::nullopt},
        {"S-1-22-1-01", std::nullopt},
        {"S-1-22-1-4294967295", std::nullopt},
        {"S-1-22-1-4294967296", std::nullopt},
        {"S-1-22-1-", std::nullopt},
        {"S-1-22-1-1x", std::nullopt},
        {"S-1-5-21-1-2-3-1001", std::nullopt}, // an account without a uid
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sid);
        EXPECT_EQ(platform::accounts::uidForSid(c.sid), c.uid);
        if (c.uid) {
            // For each accepted SID, the account found for its uid must carry the same SID, letter
            // case aside.
            EXPECT_TRUE(::strcasecmp(platform::accounts::accountForUid(*c.uid).sid.c_str(), c.sid.c_str()) == 0);
        }
    }
}

TEST(TextHelpers, GuidTextAndConversions) {
    // The text is braced uppercase hex. Data1 to Data3 are printed as numbers and Data4's eight
    // bytes in order, split after the second byte.
    const GUID guid{0x0a1b2c3d, 0x0e0f, 0xabcd, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
    EXPECT_EQ(WinApiHelpers::StringFromGUID(guid), "{0A1B2C3D-0E0F-ABCD-0123-456789ABCDEF}");
    EXPECT_EQ(WinApiHelpers::StringFromGUID(GUID{}), "{00000000-0000-0000-0000-000000000000}");

    // The text holds eight characters before the emoji, then the emoji and '!', making 10 code
    // points. A wide length of 10 therefore means one wchar_t per code point, including the emoji
    // outside the BMP.
    const std::string utf8 = "Привет, \xF0\x9F\x98\x80!";
    const std::wstring wide = WinApiHelpers::byteStringToWideString(utf8);
    EXPECT_EQ(wide.size(), 10u);
    EXPECT_EQ(WinApiHelpers::wideStringToByteString(wide), utf8);
    EXPECT_EQ(WinApiHelpers::byteStringToWideString(""), L"");
    EXPECT_EQ(WinApiHelpers::wideStringToByteString(L""), "");
}

TEST(TextHelpers, LoadFuncBindsExportsAndNamesMissingOnes) {
    std::function<size_t(const char*)> length;
    // dlopen with a null name returns a handle for the running program, whose symbol lookup also
    // reaches the loaded C library, so strlen resolves.
    void* self = ::dlopen(nullptr, RTLD_NOW);
    ASSERT_NE(self, nullptr);
    WinApiHelpers::loadFunc(length, self, "strlen");
    EXPECT_EQ(length("four"), 4u);
    try {
        // A name that cannot be resolved throws error 127 with the function's name in the message.
        WinApiHelpers::loadFunc(length, self, "no_such_function_here");
        FAIL();
    } catch (const tavro::Exception& e) {
        EXPECT_STREQ(e.what(), "Unable to find function no_such_function_here. Win Error = 127: The specified "
                               "procedure could not be found.\r\n");
    }
    ::dlclose(self);
}

} // namespace
