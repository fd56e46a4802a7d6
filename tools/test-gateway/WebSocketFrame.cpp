/*
 * Implements the server half of WebSocket framing: encodeFrame builds unmasked frames,
 * closePayload and acceptKey produce the close body and the handshake answer, and incoming bytes
 * pass through FrameReader and then MessageAssembler. The reader keeps a buffer that append grows
 * and next cuts whole frames from, so received bytes are appended and next is called until it
 * yields nothing. Data frames then go to add, which keeps the opcode of a message's first frame
 * across its continuations.
 */
#include "WebSocketFrame.h"

#include <QCryptographicHash>

namespace testgateway {

QByteArray encodeFrame(uint8_t opcode, const QByteArray& payload, bool fin) {
    QByteArray frame;
    // No reserved bits are set, and the opcode is cut to its low four bits.
    frame.append(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0F)));
    const auto size = static_cast<uint64_t>(payload.size());
    // Sizes use the shortest form: 100 bytes fit in the length byte, 200 bytes give 126 then 0x00
    // 0xC8, and 70000 bytes give 127 then eight bytes, most significant first.
    if (size < 126) {
        frame.append(static_cast<char>(size));
    } else if (size <= 0xFFFF) {
        frame.append(static_cast<char>(126));
        frame.append(static_cast<char>((size >> 8) & 0xFF));
        frame.append(static_cast<char>(size & 0xFF));
    } else {
        frame.append(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.append(static_cast<char>((size >> shift) & 0xFF));
        }
    }
    frame.append(payload);
    return frame;
}

QByteArray closePayload(uint16_t code, const QByteArray& reason) {
    QByteArray payload;
    // Example: code 1000 becomes the bytes 0x03 0xE8, followed by the reason.
    payload.append(static_cast<char>(code >> 8));
    payload.append(static_cast<char>(code & 0xFF));
    payload.append(reason);
    return payload;
}

QByteArray acceptKey(const QByteArray& clientKey) {
    // The key is trimmed because spaces around a header value would change the hash; the appended
    // GUID is the one RFC 6455 fixes for this answer.
    return QCryptographicHash::hash(clientKey.trimmed() + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                    QCryptographicHash::Sha1)
        .toBase64();
}

std::optional<Frame> FrameReader::next(QString& error) {
    const auto* data = reinterpret_cast<const uint8_t*>(m_buffer.constData());
    const qsizetype available = m_buffer.size();
    // Nothing returned with error untouched means waiting for more bytes; a set error means the
    // stream is broken, and the buffer is left as it was.
    if (available < 2) {
        return std::nullopt;
    }
    Frame frame;
    frame.fin = (data[0] & 0x80) != 0;
    frame.opcode = data[0] & 0x0F;
    if ((data[0] & 0x70) != 0) {
        error = "reserved bits set";
        return std::nullopt;
    }
    const bool masked = (data[1] & 0x80) != 0;
    if (!masked) {
        error = "client frame not masked";
        return std::nullopt;
    }
    // Example: second byte 0xFE has the mask bit and length 126, so the next two bytes 0x01 0x00
    // give 256, and the frame is whole at 4 + 4 + 256 = 264 bytes.
    uint64_t length = data[1] & 0x7F;
    qsizetype offset = 2;
    if (length == 126) {
        if (available < 4) {
            return std::nullopt;
        }
        length = (uint64_t{data[2]} << 8) | data[3];
        offset = 4;
    } else if (length == 127) {
        if (available < 10) {
            return std::nullopt;
        }
        length = 0;
        for (int i = 0; i < 8; ++i) {
            length = (length << 8) | data[2 + i];
        }
        offset = 10;
    }
    const bool control = (frame.opcode & 0x08) != 0;
    if (control && (length > 125 || !frame.fin)) {
        error = "control frame too long or fragmented";
        return std::nullopt;
    }
    // The limit is checked before the payload has arrived, so a frame over 16 MiB is refused as
    // soon as its header is read and the casts below never see a larger length.
    if (length > static_cast<uint64_t>(maxPayload)) {
        error = "frame too large";
        return std::nullopt;
    }
    if (available < offset + 4 + static_cast<qsizetype>(length)) {
        return std::nullopt;
    }
    const uint8_t* mask = data + offset;
    offset += 4;
    frame.payload.resize(static_cast<qsizetype>(length));
    // Each payload byte is XORed with the mask byte at its position modulo 4.
    for (qsizetype i = 0; i < static_cast<qsizetype>(length); ++i) {
        frame.payload[i] = static_cast<char>(data[offset + i] ^ mask[i % 4]);
    }
    // Only the whole frame is removed, so bytes of a following frame stay buffered for the next
    // call.
    m_buffer.remove(0, offset + static_cast<qsizetype>(length));
    return frame;
}

// An unfragmented frame passes straight through; a first fragment with fin clear starts a message
// that continuation frames extend until one has fin set. A ping or any other non-continuation
// frame arriving mid-message is reported as an error, and an error leaves the state as it was.
std::optional<Frame> MessageAssembler::add(const Frame& frame, QString& error) {
    if (frame.opcode == Frame::Continuation) {
        if (!m_inMessage) {
            error = "continuation without a message";
            return std::nullopt;
        }
        m_current.payload.append(frame.payload);
    } else {
        if (m_inMessage) {
            error = "new message inside a fragmented one";
            return std::nullopt;
        }
        m_current = frame;
    }
    m_inMessage = !frame.fin;
    if (frame.fin) {
        m_current.fin = true;
        return m_current;
    }
    return std::nullopt;
}

} // namespace testgateway
