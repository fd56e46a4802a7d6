#pragma once

#include <optional>
#include <string>
#include <string_view>

// Facts about this computer and the domains it can reach. The domain facts are emulated: a table in the state
// directory names the domain the computer is joined to and the domains whose controllers answer.
namespace platform {

// The computer's NetBIOS-style name: the host name's first label, upper case, at most 15 characters.
std::string computerName();

namespace domain {

// <state>/machine/machine.ini:
//   [machine]  joined=<DNS name of the computer's domain>       (absent: a workgroup computer)
//   [domains]  <NetBIOS domain name>=<DNS domain name>           (domains with a reachable controller)
std::string tableFile();

// The DNS name of the domain the computer is joined to; empty in a workgroup. none with the last error set when
// the table cannot be read.
std::optional<std::string> joinedDomainDnsName();

// The DNS name of a domain given by its NetBIOS or DNS name (letter case ignored), as a domain controller would
// answer. Unknown domain: none with the last error 1355.
std::optional<std::string> domainControllerDnsName(std::string_view domain);

bool setJoinedDomain(std::string_view dnsName);
bool addDomain(std::string_view netbiosName, std::string_view dnsName);

} // namespace domain

} // namespace platform
