#pragma once

#include <QUrl>
#include <string_view>

namespace ServiceHelper {

enum class UrlType : int { Https = 0, WebSocket = 1 };

// The gateway's control-channel URL: the host read as user input, scheme "https" (or "wss" for any other type),
// port 14765 with oldPort else 443, path "/connect". An empty host gives an empty (invalid) URL.
QUrl getNgfwUrl(std::string_view host, UrlType type, bool oldPort);

} // namespace ServiceHelper
