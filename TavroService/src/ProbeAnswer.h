#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <optional>

// The head of a gateway's answer to the HTTPS probe, as the transport reads it off the connection: the status line
// and the header lines up to the blank line. Only the status and the Location header are kept, and the body is
// never read: the probe needs nothing else, and a body may be endless. The head is bounded in bytes and in lines,
// interim answers (1xx other than 101) included; past either bound the answer is refused. It sees only bytes, so a
// test or a harness can hand it any answer in any pieces.
class ProbeAnswer {
public:
    // Far above any real gateway's head (a few hundred bytes in a dozen lines).
    static constexpr qsizetype maxHeadBytes = 64 * 1024;
    static constexpr int maxHeaderLines = 100;

    enum class State {
        NeedMore, // the head is not complete yet
        Complete, // status and Location are known; what follows is body
        Refused,  // the head broke a bound or is not HTTP; nothing more is taken
    };

    // Takes the next bytes read. Once complete or refused, nothing more is taken and the same state is returned.
    State take(QByteArrayView bytes);

    State state() const { return m_state; }
    // The final answer's status (100 to 999) once complete, otherwise 0.
    int status() const { return m_state == State::Complete ? m_status : 0; }
    // The Location header once complete, when the final answer had one (several are joined by ", ").
    std::optional<QByteArray> location() const {
        return m_state == State::Complete ? m_location : std::optional<QByteArray>();
    }
    // Why the answer was refused, for the log.
    const char* refusal() const { return m_refusal; }
    // Bytes of the head taken so far; never more than maxHeadBytes.
    qsizetype headBytes() const { return m_headBytes; }

private:
    void takeLine(QByteArrayView line);
    void refuse(const char* why);

    State m_state = State::NeedMore;
    QByteArray m_line; // the line being read, without its line feed
    qsizetype m_headBytes = 0;
    int m_headerLines = 0;
    bool m_statusLineRead = false;
    bool m_inLocation = false; // the last header line was Location: a folded line continues it
    int m_status = 0;
    std::optional<QByteArray> m_location;
    const char* m_refusal = "";
};
