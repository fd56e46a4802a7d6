/*
 * Maps between SIDs, names and Unix uids. Three sources are used: the accounts table under the
 * state directory (read again on every call), the fixed system account for root, and the passwd
 * database, whose accounts get the prefix plus the decimal uid as their SID. Writes go through
 * updateTable and keep one section per SID. Names and SIDs are compared without regard to letter
 * case.
 */
#include "platform/Accounts.h"

#include "platform/LastError.h"
#include "platform/Machine.h"
#include "platform/StateDir.h"
#include "platform/TableFile.h"

#include <algorithm>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace platform::accounts {

namespace {

constexpr std::string_view unixSidPrefix = "S-1-22-1-";

bool sameText(std::string_view a, std::string_view b) {
    // The size check comes first, so strncasecmp compares exactly the views' bytes and needs no
    // terminating null.
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A uid's decimal text as the system writes it: "0", or digits without a leading zero. Another spelling of a number
// ("00", "0042") names no account, so that no SID has more than one name; nor does 4294967295, (uid_t)-1, which the
// system's calls take for "no change".
std::optional<uid_t> parseUid(std::string_view text) {
    // Examples: "" gives none, "0" gives 0, "0042" gives none, and an 11-digit text gives none.
    // Ten digits cannot overflow the 64-bit accumulator.
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    unsigned long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // 4294967294 is accepted; 4294967295 is refused.
    if (value > 0xFFFFFFFEull) {
        return std::nullopt;
    }
    return static_cast<uid_t>(value);
}

std::optional<passwd> passwdByName(const std::string& name, std::vector<char>& buffer) {
    passwd entry{};
    passwd* found = nullptr;
    // The strings in the returned passwd point into this buffer. That is why the caller owns it,
    // and it must outlive the entry.
    buffer.resize(16384);
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return entry;
}

std::optional<std::string> userNameOfUid(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // pw_name is copied out before the local buffer goes away.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return std::string(entry.pw_name);
}

Account fromSection(const TableSection& section) {
    // A missing or badly spelled uid value leaves the account without a uid.
    return Account{section.name, section.value("user"), section.value("domain"), parseUid(section.value("uid"))};
}

std::vector<Account> tableAccounts() {
    std::vector<Account> result;
    // A table that is missing or cannot be read gives no accounts.
    if (const auto table = readTable(tableFile())) {
        for (const auto& section : *table) {
            result.push_back(fromSection(section));
        }
    }
    return result;
}

Account systemAccount() {
    return Account{std::string(systemSid), std::string(systemUser), std::string(systemDomain), 0};
}

} // namespace

std::string tableFile() {
    return (stateDirectory() / "accounts" / "accounts.ini").string();
}

std::optional<Account> lookupAccountName(std::string_view user, std::string_view domain) {
    // The table is searched first, so a table entry takes precedence over the system name and the
    // user database.
    for (auto& account : tableAccounts()) {
        if (sameText(account.user, user) && sameText(account.domain, domain)) {
            return std::move(account);
        }
    }
    if (sameText(user, systemUser) && (domain.empty() || sameText(domain, systemDomain))) {
        return systemAccount();
    }
    const bool localDomain = domain.empty() || sameText(domain, computerName());
    std::vector<char> buffer;
    if (localDomain && !user.empty()) {
        if (const auto entry = passwdByName(std::string(user), buffer)) {
            // Root found by its user name maps to the system account, so root has only the system
            // SID.
            if (entry->pw_uid == 0) {
                return systemAccount();
            }
            return Account{std::string(unixSidPrefix) + std::to_string(entry->pw_uid), entry->pw_name, computerName(),
                           entry->pw_uid};
        }
    }
    // No table entry, no system name and no local user matched.
    setLastError(win32::NoneMapped);
    return std::nullopt;
}

Account accountForUid(uid_t uid) {
    // Root is handled before the table, so a table entry with uid 0 is never returned here.
    if (uid == 0) {
        return systemAccount();
    }
    for (auto& account : tableAccounts()) {
        if (account.uid == uid) {
            return std::move(account);
        }
    }
    // Example: uid 1000 with no table or passwd entry gives SID "S-1-22-1-1000" and user "1000".
    return Account{std::string(unixSidPrefix) + std::to_string(uid), userNameOfUid(uid).value_or(std::to_string(uid)),
                   computerName(), uid};
}

std::optional<uid_t> uidForSid(std::string_view sid) {
    if (sameText(sid, systemSid)) {
        return 0;
    }
    for (const auto& account : tableAccounts()) {
        if (sameText(account.sid, sid)) {
            return account.uid;
        }
    }
    // The bare prefix is refused by the size check. Example: "s-1-22-1-1000" gives 1000.
    if (sid.size() > unixSidPrefix.size() && sameText(sid.substr(0, unixSidPrefix.size()), unixSidPrefix)) {
        // Root's SID is the system account's alone: no second name reaches root's hive or makes another one for it.
        const auto uid = parseUid(sid.substr(unixSidPrefix.size()));
        if (uid && *uid != 0) {
            return uid;
        }
    }
    return std::nullopt;
}

bool isAccount(uid_t uid) {
    // Root and passwd accounts are settled without reading the table.
    if (uid == 0 || userNameOfUid(uid)) {
        return true;
    }
    const auto table = tableAccounts();
    return std::any_of(table.begin(), table.end(), [uid](const Account& account) { return account.uid == uid; });
}

Account currentAccount() {
    return accountForUid(::geteuid());
}

bool addAccount(const Account& account) {
    return updateTable(tableFile(), [&account](Table& table) {
        // Any section with the same SID, in any letter case, is dropped before the new one is
        // appended, so re-adding replaces it.
        std::erase_if(table, [&account](const TableSection& s) { return sameText(s.name, account.sid); });
        TableSection section{account.sid, {}};
        section.set("user", account.user);
        section.set("domain", account.domain);
        // The uid key is omitted when the account has none; reading the table back then gives no
        // uid.
        if (account.uid) {
            section.set("uid", std::to_string(*account.uid));
        }
        table.push_back(std::move(section));
    });
}

bool removeAccount(std::string_view sid) {
    return updateTable(tableFile(), [sid](Table& table) {
        // When no section matches, the table is still written back unchanged through updateTable.
        std::erase_if(table, [sid](const TableSection& s) { return sameText(s.name, sid); });
    });
}

} // namespace platform::accounts
