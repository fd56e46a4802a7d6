/*
 * Derives the computer's NetBIOS-style name from the host name and keeps the emulated domain facts
 * in a table file under the state directory. Each read loads the whole file through readTable.
 * Each write goes through updateTable with a lambda that edits one section. Domain lookups report
 * failure through the last error.
 */
#include "platform/Machine.h"

#include "platform/LastError.h"
#include "platform/StateDir.h"
#include "platform/TableFile.h"

#include <cctype>
#include <cerrno>
#include <strings.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr size_t netbiosNameLength = 15;

bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

std::string computerName() {
    char host[256] = {};
    // Passing one byte less than the zeroed buffer keeps a terminating NUL even when the name
    // fills it.
    if (::gethostname(host, sizeof host - 1) != 0) {
        setLastErrorFromErrno(errno);
        return {};
    }
    std::string name(host);
    // With no dot, find gives npos and the whole name stays; e.g. "db-server.local" ends up as
    // "DB-SERVER".
    name = name.substr(0, name.find('.'));
    if (name.size() > netbiosNameLength) {
        name.resize(netbiosNameLength);
    }
    for (auto& c : name) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return name;
}

namespace domain {

std::string tableFile() {
    return (stateDirectory() / "machine" / "machine.ini").string();
}

std::optional<std::string> joinedDomainDnsName() {
    const auto table = readTable(tableFile());
    if (!table) {
        return std::nullopt;
    }
    const auto* machine = findSection(*table, "machine");
    return machine != nullptr ? machine->value("joined") : std::string();
}

std::optional<std::string> domainControllerDnsName(std::string_view name) {
    const auto table = readTable(tableFile());
    if (table && !name.empty()) {
        if (const auto* domains = findSection(*table, "domains")) {
            for (const auto& [netbios, dns] : domains->values) {
                // Either the NetBIOS key or the DNS value may match, with letter case folded by
                // strncasecmp; the first match found wins.
                if (sameText(netbios, name) || sameText(dns, name)) {
                    return dns;
                }
            }
        }
    }
    // An unreadable table or an empty name also ends here, so the read's own error is replaced by
    // NoSuchDomain.
    setLastError(win32::NoSuchDomain);
    return std::nullopt;
}

bool setJoinedDomain(std::string_view dnsName) {
    return updateTable(tableFile(), [dnsName](Table& table) { sectionFor(table, "machine").set("joined", dnsName); });
}

bool addDomain(std::string_view netbiosName, std::string_view dnsName) {
    return updateTable(tableFile(), [&](Table& table) { sectionFor(table, "domains").set(netbiosName, dnsName); });
}

} // namespace domain

} // namespace platform
