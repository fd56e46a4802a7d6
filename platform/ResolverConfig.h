#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The system resolver's configuration (/etc/resolv.conf; inside "ip netns exec" the namespace's own file).
namespace platform {

struct ResolverConfig {
    std::vector<std::string> servers; // "nameserver" lines, in file order
    std::string domain;               // the last "domain" line
    std::vector<std::string> search;  // the last "search" line's names
};

ResolverConfig parseResolverConfig(std::string_view text);

// none with the last error set when the file cannot be read.
std::optional<ResolverConfig> readResolverConfig();

} // namespace platform
