#pragma once

#include <QByteArray>
#include <QList>
#include <optional>

namespace testgateway {

// What the agent's TLS ClientHello asks for, read from the first record before the handshake runs.
struct ClientHello {
    QByteArray serverName;
    QList<QByteArray> alpn;
};

// The ClientHello in the bytes; none while the record is incomplete or when the bytes are not one.
std::optional<ClientHello> parseClientHello(const QByteArray& bytes, bool& incomplete);

} // namespace testgateway
