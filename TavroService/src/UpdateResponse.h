#pragma once

#include <QByteArray>
#include <cstdint>

// The framing of one download response from the gateway, as the updater reads it off its connection: the head
// up to the blank line (at most maxHeadBytes), which must announce the body's length and not be chunked, then
// at most that many body bytes. It sees only bytes, so a test or a harness can hand it any response in any
// pieces.
class UpdateResponse {
public:
    static constexpr qsizetype maxHeadBytes = 64 * 1024;

    enum class Fault {
        None,
        HeadTooLarge,  // no blank line within maxHeadBytes
        Chunked,       // "Transfer-Encoding: chunked"
        LengthInvalid, // no positive Content-Length, or more than the caller allows
        TooLong,       // more body bytes than announced
    };

    // maxLength: the largest body the caller takes.
    explicit UpdateResponse(uint64_t maxLength) : m_maxLength(maxLength) {}

    // Takes the next bytes read and appends those of the body to `body`. After a fault nothing more is taken and
    // the same fault is returned.
    Fault take(const QByteArray& bytes, QByteArray& body);

    bool headComplete() const { return m_headComplete; }
    uint64_t announcedLength() const { return m_announcedLength; }
    uint64_t received() const { return m_received; }
    // Once the connection ended: the head came and the whole announced body with it.
    bool complete() const { return m_fault == Fault::None && m_headComplete && m_received == m_announcedLength; }

private:
    uint64_t m_maxLength;
    QByteArray m_head;
    bool m_headComplete = false;
    uint64_t m_announcedLength = 0;
    uint64_t m_received = 0;
    Fault m_fault = Fault::None;
};
