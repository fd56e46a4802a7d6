#pragma once

#include <cstdint>
#include <string>

namespace Ztna {

// One antivirus product as the collector found it. Texts are local 8-bit; -1 day counts mean "no value".
struct AVInfo {
    bool active = false;
    std::string name;
    std::string version;
    int32_t lastUpdateDays = -1;
    int32_t lastScanDays = -1;
};

} // namespace Ztna
