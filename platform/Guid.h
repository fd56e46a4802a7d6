#pragma once

#include <cstdint>

// A globally unique identifier in its binary layout: a 32-bit field, two 16-bit fields and eight bytes.
struct GUID {
    uint32_t Data1 = 0;
    uint16_t Data2 = 0;
    uint16_t Data3 = 0;
    uint8_t Data4[8] = {};
};
