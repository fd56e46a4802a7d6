#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

namespace testgateway {

// The server side of RFC 6455 framing, written here so that the gateway can also break it on purpose.
struct Frame {
    enum Opcode : uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };
    bool fin = true;
    uint8_t opcode = Text;
    QByteArray payload;
};

// One server frame (never masked).
QByteArray encodeFrame(uint8_t opcode, const QByteArray& payload, bool fin = true);
// A close frame's payload: the code in network order and the reason.
QByteArray closePayload(uint16_t code, const QByteArray& reason);

// The "Sec-WebSocket-Accept" value for a client's key.
QByteArray acceptKey(const QByteArray& clientKey);

// Cuts client frames out of the byte stream. Client frames must be masked; control frames are short and whole.
class FrameReader {
public:
    static constexpr qsizetype maxPayload = 16 * 1024 * 1024;

    void append(const QByteArray& bytes) { m_buffer.append(bytes); }
    // The next whole frame, unmasked; none while one is incomplete. A protocol violation sets error.
    std::optional<Frame> next(QString& error);

private:
    QByteArray m_buffer;
};

// Joins fragmented data messages.
class MessageAssembler {
public:
    // A complete data message (text or binary) once its last fragment arrived.
    std::optional<Frame> add(const Frame& frame, QString& error);

private:
    bool m_inMessage = false;
    Frame m_current;
};

} // namespace testgateway
