/*
 * Builds the gateway's control-channel URL from a host name.
 */
#include "ServiceHelper.h"

namespace ServiceHelper {

QUrl getNgfwUrl(std::string_view host, UrlType type, bool oldPort) {
    if (host.empty()) {
        return {};
    }
    // A bare host read as user input becomes a URL; its scheme, port and path are then
    // overwritten.
    QUrl url = QUrl::fromUserInput(QString::fromLocal8Bit(host.data(), static_cast<qsizetype>(host.size())));
    url.setScheme(type == UrlType::Https ? QStringLiteral("https") : QStringLiteral("wss"));
    url.setPort(oldPort ? 14765 : 443);
    url.setPath(QStringLiteral("/connect"), QUrl::DecodedMode);
    return url;
}

} // namespace ServiceHelper
