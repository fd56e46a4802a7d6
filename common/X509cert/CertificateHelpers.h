#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The text form of an X.509 distinguished name and its ordered (attribute type, value) pairs.
// One attribute per RDN; "," or ";" separate RDNs; values are raw bytes with every escape resolved.
namespace CertificateHelpers {

using DnList = std::vector<std::pair<std::string, std::string>>;

// Reads a DN text; a CN must be present. Every error is a tavro::Exception "Failed to parse DN '{}': {}".
DnList parseDN(const std::string& dn);

// Writes the pairs back as text, "," between RDNs, escaping what parseDN would otherwise misread.
// Throws tavro::Exception for an empty list or an invalid attribute type.
std::string serializeDN(const DnList& dn);

// A dotted OID (digits and dots, beginning with a digit) or a keyword of letters, digits and "-".
bool isValidAttributeType(std::string_view type);

} // namespace CertificateHelpers
