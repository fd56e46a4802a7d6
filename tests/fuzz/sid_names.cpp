// SID texts, as a gateway names a user's hive in a posture request, through the account mapping. Besides the
// sanitizers: a SID names an account only under that account's own SID, letter case aside, so that no other spelling
// of a uid (leading zeros, root's uid under the Unix prefix) reaches another account's hive or root's; and no SID
// names (uid_t)-1, which the system's calls take for "no change".
#include "FuzzInput.h"
#include "platform/Accounts.h"
#include "platform/LogLine.h"

#include <string>
#include <string_view>
#include <strings.h>

namespace {

bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::setLogLineSink([](std::string_view, platform::LogSeverity, std::string_view) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string sid(reinterpret_cast<const char*>(data), size);
    const auto uid = platform::accounts::uidForSid(sid);
    if (!uid) {
        return 0;
    }
    FUZZ_CHECK(*uid != static_cast<uid_t>(-1));
    FUZZ_CHECK(sameText(platform::accounts::accountForUid(*uid).sid, sid));
    return 0;
}
