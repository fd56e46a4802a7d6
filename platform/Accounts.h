#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

// Accounts and their SIDs. An account named in the accounts table (state directory) has the SID the table gives;
// any other Unix account is "S-1-22-1-<uid>"; root is the system account "S-1-5-18" ("NT AUTHORITY\SYSTEM").
namespace platform::accounts {

inline constexpr std::string_view systemSid = "S-1-5-18";
inline constexpr std::string_view systemUser = "SYSTEM";
inline constexpr std::string_view systemDomain = "NT AUTHORITY";

struct Account {
    std::string sid;
    std::string user;
    std::string domain;
    std::optional<uid_t> uid; // the Unix account behind it, when there is one
};

// <state>/accounts/accounts.ini: one section per SID with "user", "domain" and optionally "uid".
std::string tableFile();

// The SID of the account "domain\user" (names compare without regard to letter case). A local Unix account
// matches with an empty domain or the computer name. Unknown accounts: none with the last error 1332.
std::optional<Account> lookupAccountName(std::string_view user, std::string_view domain);

// The account a Unix uid stands for (always succeeds: a uid without a table entry or passwd entry still has
// its "S-1-22-1-<uid>" SID).
Account accountForUid(uid_t uid);

// The Unix uid behind a SID, when the SID names one. Root is named by "S-1-5-18" alone.
std::optional<uid_t> uidForSid(std::string_view sid);

// The calling process's account (its effective uid).
Account currentAccount();

// Whether the uid is an account of this machine: root, one the accounts table names, or one of the user database. Any
// other uid (a subordinate uid that a user maps, say) is none.
bool isAccount(uid_t uid);

// Adds or replaces a table entry; false with the last error set on failure.
bool addAccount(const Account& account);
bool removeAccount(std::string_view sid);

} // namespace platform::accounts
