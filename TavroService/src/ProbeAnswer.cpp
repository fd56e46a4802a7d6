/*
 * Reads an HTTP answer head that may arrive in any number of pieces. take cuts the bytes into
 * lines at line feeds, drops a trailing carriage return, and hands each line to takeLine. takeLine
 * reads the status line, then the header lines, keeping only Location. All progress lives in the
 * members, so a line split across two calls is joined in m_line. refuse is the only way into
 * Refused, and it drops the partial line and any Location.
 */
#include "ProbeAnswer.h"

#include <algorithm>
#include <utility>

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// "HTTP/<digit>.<digit> <three digits>", then the end or a space and the reason: 0 for anything else.
int statusOf(QByteArrayView line) {
    if (line.size() < 12 || !line.startsWith("HTTP/") || !isDigit(line[5]) || line[6] != '.' || !isDigit(line[7]) ||
        line[8] != ' ' || !isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11]) ||
        (line.size() > 12 && line[12] != ' ')) {
        return 0;
    }
    const int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    return status >= 100 ? status : 0;
}

} // namespace

ProbeAnswer::State ProbeAnswer::take(QByteArrayView bytes) {
    while (m_state == State::NeedMore && !bytes.isEmpty()) {
        // A head that reaches exactly maxHeadBytes is refused only when more bytes arrive while it
        // is still incomplete.
        if (m_headBytes == maxHeadBytes) {
            refuse("the head exceeds 65536 bytes");
            break;
        }
        // The room stops at the bound, and the line feed inside it is counted too, so headBytes
        // never passes maxHeadBytes.
        const QByteArrayView room = bytes.first(std::min(bytes.size(), maxHeadBytes - m_headBytes));
        const qsizetype feed = room.indexOf('\n');
        // With no line feed, the whole room joins the partial line. If bytes lie beyond the room,
        // the next pass refuses.
        if (feed < 0) {
            m_line.append(room);
            m_headBytes += room.size();
            bytes = bytes.sliced(room.size());
            continue;
        }
        m_line.append(room.first(feed));
        m_headBytes += feed + 1;
        bytes = bytes.sliced(feed + 1);
        // The partial line is emptied before takeLine runs, so the next line starts fresh even
        // when takeLine refuses.
        QByteArray line = std::exchange(m_line, QByteArray());
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        takeLine(line);
    }
    return m_state;
}

void ProbeAnswer::takeLine(QByteArrayView line) {
    if (!m_statusLineRead) {
        // Blank lines before the status line are passed over, as HTTP clients do.
        if (line.isEmpty()) {
            return;
        }
        m_status = statusOf(line);
        if (m_status == 0) {
            refuse("the answer does not start with an HTTP status line");
            return;
        }
        m_statusLineRead = true;
        // A new status line starts a new answer, so an interim answer's Location is dropped.
        m_location.reset();
        m_inLocation = false;
        return;
    }
    if (line.isEmpty()) {
        // 101 ends the head like a final answer; any other 1xx is interim.
        if (m_status < 200 && m_status != 101) {
            // An interim answer: the final one follows on the same connection.
            m_statusLineRead = false;
            return;
        }
        m_state = State::Complete;
        return;
    }
    // The count is never reset, so interim and final answers share the 100-line bound.
    if (++m_headerLines > maxHeaderLines) {
        refuse("the head has more than 100 header lines");
        return;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        // A folded line continues the header before it.
        if (m_inLocation) {
            // Example: "Location: /a" followed by " b" gives "/a b".
            m_location->append(' ').append(line.trimmed());
        }
        return;
    }
    const qsizetype colon = line.indexOf(':');
    // A line with no colon, or one starting with a colon, ends a Location run and is otherwise
    // ignored.
    m_inLocation = colon > 0 && line.first(colon).trimmed().compare("location", Qt::CaseInsensitive) == 0;
    if (!m_inLocation) {
        return;
    }
    const QByteArrayView value = line.sliced(colon + 1).trimmed();
    // An earlier empty value is replaced, not joined. "Location:" then "Location: /x" gives "/x",
    // while "/a" then "/x" gives "/a, /x".
    if (m_location && !m_location->isEmpty()) {
        m_location->append(", ").append(value);
    } else {
        m_location = value.toByteArray();
    }
}

void ProbeAnswer::refuse(const char* why) {
    m_state = State::Refused;
    m_refusal = why;
    m_line.clear();
    m_location.reset();
}
