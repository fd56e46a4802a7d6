#include "Wireguard/TunnelOrder.h"

#include <QHostAddress>

namespace tunnel_order {

TunnelAddress tunnelAddress(const QJsonObject& message) {
    const QString subnet = message.value("client_tunnel_ipv4").toString();
    const qsizetype slash = subnet.indexOf('/');
    const QHostAddress address(slash < 0 ? subnet : subnet.left(slash));
    bool prefixOk = false;
    const int prefix = slash < 0 ? -1 : subnet.mid(slash + 1).toInt(&prefixOk);
    TunnelAddress result;
    result.ipv4 = address.protocol() == QAbstractSocket::IPv4Protocol ? address.toIPv4Address() : 0;
    result.prefix = prefixOk ? prefix : -1;
    return result;
}

std::optional<uint16_t> serverPort(const QJsonObject& message) {
    const qint64 port = message.value("server_port").toInteger(0);
    if (port < 1 || port > 65535) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(port);
}

std::string localText(const QJsonObject& message, const QString& key) {
    return message.value(key).toString().toLocal8Bit().toStdString();
}

} // namespace tunnel_order
