#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// RFC 6455 framing for the test data server, written apart from any WebSocket library so that a framing fault
// of the client cannot hide behind the same library on both ends.
namespace tlsgateway {

enum Opcode : uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xa,
};

struct Frame {
    bool final = true;
    uint8_t opcode = Binary;
    bool masked = false;
    std::vector<uint8_t> payload; // unmasked
};

// Reads the complete frame that starts at `offset` of `buffer` and moves the offset past it; none while it is
// incomplete.
std::optional<Frame> takeFrame(const std::vector<uint8_t>& buffer, std::size_t& offset);

// An unmasked (server) frame.
std::vector<uint8_t> frameBytes(uint8_t opcode, const uint8_t* payload, std::size_t length, bool final = true);

// The Sec-WebSocket-Accept value for a key.
std::string acceptKey(const std::string& key);

} // namespace tlsgateway
