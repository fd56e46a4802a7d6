#pragma once

#include <string>
#include <vector>

namespace Ztna {

// The installed update ids, in the order the system lists them.
struct KBInfo {
    std::vector<std::string> kbList;
};

} // namespace Ztna
