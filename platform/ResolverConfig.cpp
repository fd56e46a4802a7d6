/*
 * Turns resolver configuration text into its server list, domain and search names.
 * readResolverConfig reads /etc/resolv.conf whole and passes the text to parseResolverConfig,
 * setting the last error only when the file cannot be opened.
 */
#include "platform/ResolverConfig.h"

#include "platform/LastError.h"

#include <cerrno>
#include <fstream>
#include <sstream>

namespace platform {

namespace {

std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    std::istringstream in{std::string(line)};
    for (std::string word; in >> word;) {
        out.push_back(word);
    }
    return out;
}

} // namespace

ResolverConfig parseResolverConfig(std::string_view text) {
    ResolverConfig config;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        auto line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (const size_t comment = line.find_first_of("#;"); comment != std::string_view::npos) {
            line = line.substr(0, comment);
        }
        auto parts = words(line);
        // Blank lines, comment lines and a keyword with no argument give fewer than two words and
        // are skipped; unknown keywords fall through the chain below.
        if (parts.size() < 2) {
            continue;
        }
        if (parts[0] == "nameserver") {
            config.servers.push_back(parts[1]);
        } else if (parts[0] == "domain") {
            config.domain = parts[1];
        } else if (parts[0] == "search") {
            // assign replaces the list, so the last search line wins.
            config.search.assign(parts.begin() + 1, parts.end());
        }
    }
    return config;
}

std::optional<ResolverConfig> readResolverConfig() {
    std::ifstream in("/etc/resolv.conf", std::ios::binary);
    if (!in) {
        // When the stream fails with errno still 0, ENOENT is reported instead.
        setLastErrorFromErrno(errno != 0 ? errno : ENOENT);
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parseResolverConfig(text.str());
}

} // namespace platform
