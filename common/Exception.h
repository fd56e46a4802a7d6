#pragma once

#include "ErrorCodes.h"
#include "Formatters.h"
#include "StackTrace.h"

#include <fmt/format.h>
#include <stdexcept>
#include <string>
#include <utility>

namespace tavro {

// The one exception type of the system: the message is formatted at the throw site (the format string is checked
// against its arguments at compile time) and the stack at construction is kept for the top-level handlers.
class Exception : public std::runtime_error {
public:
    template <typename... Args>
    explicit Exception(fmt::format_string<Args...> format, Args&&... args)
        : std::runtime_error(fmt::format(format, std::forward<Args>(args)...)), stackTrace(currentStackTrace()) {}

    std::string stackTrace;
};

} // namespace tavro
