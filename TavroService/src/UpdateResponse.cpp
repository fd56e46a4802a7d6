/*
 * Frames one HTTP response piece by piece. take gathers the head up to the blank line, reads
 * Content-Length or a chunked Transfer-Encoding from it, and then counts body bytes and passes
 * them on, up to the announced length. A fault is kept in m_fault and returned by every later call
 * without taking more bytes.
 */
#include "UpdateResponse.h"

#include <QRegularExpression>
#include <QString>
#include <algorithm>

namespace {

// Only at a line start, so a header value that mentions another header's name cannot decide.
const QRegularExpression& headerExpression() {
    static const QRegularExpression expression(
        QStringLiteral("^(?:content-length:[ \\t]*(\\d+)|transfer-encoding:[ \\t]*chunked)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::MultilineOption);
    return expression;
}

} // namespace

UpdateResponse::Fault UpdateResponse::take(const QByteArray& bytes, QByteArray& body) {
    if (m_fault != Fault::None) {
        return m_fault;
    }
    QByteArray rest;
    const QByteArray* data = &bytes;
    if (!m_headComplete) {
        // The blank line may be split across two reads: look again from just before the new bytes.
        const qsizetype searchFrom = std::max<qsizetype>(0, m_head.size() - 3);
        m_head.append(bytes);
        const qsizetype end = m_head.indexOf("\r\n\r\n", searchFrom);
        // A terminator past the limit counts as not found; the fault is raised only once the
        // stored head exceeds the limit, and until then take keeps waiting.
        if (end < 0 || end + 4 > maxHeadBytes) {
            if (m_head.size() > maxHeadBytes) {
                m_fault = Fault::HeadTooLarge;
            }
            return m_fault;
        }
        rest = m_head.mid(end + 4);
        data = &rest;
        m_head.truncate(end + 4);
        m_headComplete = true;

        const QRegularExpressionMatch match = headerExpression().match(QString::fromLatin1(m_head));
        // A match without capture 1 is the Transfer-Encoding alternative.
        if (match.hasMatch() && !match.hasCaptured(1)) {
            m_fault = Fault::Chunked;
            return m_fault;
        }
        bool ok = false;
        // The length is parsed as an int: a value out of int range fails to convert and, like 0,
        // is refused as LengthInvalid.
        const int length = match.hasMatch() ? match.captured(1).toInt(&ok) : 0;
        m_announcedLength = ok && length > 0 ? static_cast<uint64_t>(length) : 0;
        if (m_announcedLength == 0 || m_announcedLength > m_maxLength) {
            m_fault = Fault::LengthInvalid;
            return m_fault;
        }
    }
    // With 100 bytes announced and 100 received, one more byte gives TooLong, and that chunk is
    // not appended.
    m_received += static_cast<uint64_t>(data->size());
    if (m_received > m_announcedLength) {
        m_fault = Fault::TooLong;
        return m_fault;
    }
    body.append(*data);
    return m_fault;
}
