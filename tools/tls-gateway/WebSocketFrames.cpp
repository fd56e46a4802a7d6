/*
 * Parses and builds WebSocket frames for a test server and computes the handshake's accept value.
 * takeFrame is called again and again on a growing receive buffer. It either takes one whole frame
 * at `offset` and moves the offset past it, or returns none and leaves the offset as it was, so
 * the call can be repeated once more bytes arrive. frameBytes writes frames in the other direction
 * without a mask.
 */
#include "WebSocketFrames.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace tlsgateway {

std::optional<Frame> takeFrame(const std::vector<uint8_t>& buffer, std::size_t& offset) {
    const uint8_t* bytes = buffer.data() + offset;
    const std::size_t available = buffer.size() - offset;
    if (available < 2) {
        return std::nullopt;
    }
    Frame frame;
    frame.final = (bytes[0] & 0x80) != 0;
    frame.opcode = bytes[0] & 0x0f;
    frame.masked = (bytes[1] & 0x80) != 0;
    // Seven bits hold the length itself up to 125. The values 126 and 127 announce a 16-bit or
    // 64-bit big-endian length in the bytes that follow. A 300-byte payload arrives as 126 then
    // 0x01 0x2C, which gives length 300 and moves `at` to 4.
    uint64_t length = bytes[1] & 0x7f;
    std::size_t at = 2;
    if (length == 126) {
        if (available < 4) {
            return std::nullopt;
        }
        length = static_cast<uint64_t>(bytes[2]) << 8 | bytes[3];
        at = 4;
    } else if (length == 127) {
        if (available < 10) {
            return std::nullopt;
        }
        length = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            length = length << 8 | bytes[2 + i];
        }
        at = 10;
    }
    uint8_t mask[4] = {0, 0, 0, 0};
    // The mask key follows the extended length, so it is read only after `at` has moved past that
    // length.
    if (frame.masked) {
        if (available < at + 4) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < 4; ++i) {
            mask[i] = bytes[at + i];
        }
        at += 4;
    }
    if (available - at < length) {
        return std::nullopt;
    }
    frame.payload.assign(bytes + at, bytes + at + length);
    if (frame.masked) {
        for (std::size_t i = 0; i < frame.payload.size(); ++i) {
            // Byte i is XORed with mask byte i mod 4, and XOR undoes itself.
            frame.payload[i] ^= mask[i % 4];
        }
    }
    offset += at + length;
    return frame;
}

std::vector<uint8_t> frameBytes(uint8_t opcode, const uint8_t* payload, std::size_t length, bool final) {
    std::vector<uint8_t> bytes;
    bytes.push_back(static_cast<uint8_t>((final ? 0x80 : 0) | opcode));
    if (length < 126) {
        bytes.push_back(static_cast<uint8_t>(length));
    } else if (length < 65536) {
        bytes.push_back(126);
        bytes.push_back(static_cast<uint8_t>(length >> 8));
        bytes.push_back(static_cast<uint8_t>(length));
    } else {
        bytes.push_back(127);
        for (int i = 7; i >= 0; --i) {
            bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(length) >> (8 * i)));
        }
    }
    bytes.insert(bytes.end(), payload, payload + length);
    return bytes;
}

std::string acceptKey(const std::string& key) {
    // The answer is the base64 of the SHA-1 of the client's key joined to the fixed GUID the
    // protocol defines. The 20 digest bytes encode to 28 characters.
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    unsigned int digestLength = 0;
    EVP_Digest(text.data(), text.size(), digest, &digestLength, EVP_sha1(), nullptr);
    unsigned char encoded[64];
    const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(digestLength));
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

} // namespace tlsgateway
