#pragma once

#include <string_view>

// The two program files. On this platform they carry no ".exe"; every comparison or construction of a program
// file name uses these.
namespace ProgramNames {
inline constexpr std::string_view service = "TavroService";
inline constexpr std::string_view client = "TavroClient";
} // namespace ProgramNames
