#pragma once

#include "Secret.h"

#include <array>
#include <cstdint>

// The Noise_IKpsk2 handshake of the protocol, in both roles. Message MACs are added by the cookie code.
namespace wgengine::handshake {

using PublicKey = std::array<uint8_t, 32>;
using Hash = std::array<uint8_t, 32>;
using Timestamp = std::array<uint8_t, 12>;

// The long-lived keys of one instance and the values precomputed from them.
struct Identity {
    Key staticPrivate;
    PublicKey staticPublic{};
    PublicKey peerPublic{};
    Key staticShared;
    Key preshared;
    Hash hashTowardsPeer{}; // handshake hash after mixing in the peer's static key (our initiations)
    Hash hashTowardsUs{};   // the same with our static key (the peer's initiations)

    // False when the keys cannot be used (the static-static secret is all zero).
    bool init(const Key& privateKey, const PublicKey& peer, const Key& presharedKey);
};

// What the initiator keeps between its initiation and the response.
struct InitiatorState {
    uint32_t localIndex = 0;
    Key ephemeralPrivate;
    Key chainingKey;
    Hash hash{};
};

// What a valid initiation told the responder.
struct ReceivedInitiation {
    uint32_t remoteIndex = 0;
    PublicKey remoteEphemeral{};
    Timestamp timestamp{};
    Key chainingKey;
    Hash hash{};
};

struct TransportKeys {
    Key send;
    Key receive;
};

// `msg` has room for a whole initiation (148 bytes); the MAC fields are left zero.
bool writeInitiation(const Identity& id, uint32_t localIndex, const Timestamp& timestamp, uint8_t* msg,
                     InitiatorState& state);
// Authenticates an initiation from the configured peer.
bool readInitiation(const Identity& id, const uint8_t* msg, ReceivedInitiation& out);
// `msg` has room for a whole response (92 bytes); the MAC fields are left zero.
bool writeResponse(const Identity& id, const ReceivedInitiation& in, uint32_t localIndex, uint8_t* msg,
                   TransportKeys& keys);
// The caller has matched the response's receiver index with `state`.
bool readResponse(const Identity& id, const InitiatorState& state, const uint8_t* msg, TransportKeys& keys);

} // namespace wgengine::handshake
