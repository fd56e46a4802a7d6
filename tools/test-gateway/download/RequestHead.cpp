/*
 * Parses a raw HTTP request head into method, target, version and header fields, and looks fields
 * up by name.
 */
#include "RequestHead.h"

namespace testgateway {

// A linear scan: an absent field and an empty value both give an empty array.
QByteArray RequestHead::field(const QByteArray& name) const {
    for (const auto& [key, value] : fields) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

std::optional<RequestHead> RequestHead::parse(const QByteArray& head) {
    const QList<QByteArray> lines = head.split('\n');
    if (lines.isEmpty()) {
        return std::nullopt;
    }
    // Trimming also removes the "\r" of each CRLF. The request line must split into exactly three
    // parts at single spaces.
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    if (requestLine.size() != 3) {
        return std::nullopt;
    }
    RequestHead result{requestLine[0], requestLine[1], requestLine[2], {}};
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty()) {
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        // A line with no colon, or one that starts with a colon, makes the whole head invalid.
        if (colon <= 0) {
            return std::nullopt;
        }
        result.fields.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return result;
}

} // namespace testgateway
