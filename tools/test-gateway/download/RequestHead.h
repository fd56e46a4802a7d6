#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <optional>

namespace testgateway {

// The request line and header fields of one HTTP/1.1 request, as the client sent them.
struct RequestHead {
    QByteArray method;
    QByteArray target;
    QByteArray version;
    QList<QPair<QByteArray, QByteArray>> fields;

    // The first field of that name (letter case ignored).
    QByteArray field(const QByteArray& name) const;

    // Parses the bytes up to and including the blank line; none when they are not a request head.
    static std::optional<RequestHead> parse(const QByteArray& head);
};

} // namespace testgateway
