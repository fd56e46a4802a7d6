#pragma once

#include <string>
#include <vector>

namespace Ztna {

// Service names (local 8-bit).
struct ServicesInfo {
    std::vector<std::string> services;
};

} // namespace Ztna
