#pragma once

#include <string>

namespace platform {

// Hands the URL to the desktop's URL opener ("xdg-open", found in PATH) as one argument, with no shell in between,
// and returns once it has started. false with the last error set when it cannot be started.
bool openUrl(const std::string& url);

} // namespace platform
