#pragma once

#include <memory>
#include <spdlog/logger.h>

namespace WinApiHelpers {

// The logger of the Windows helpers' unit ("WinApiHelpers"), shared by the peer check that lives in a unit of
// its own.
const std::shared_ptr<spdlog::logger>& unitLogger();

} // namespace WinApiHelpers
