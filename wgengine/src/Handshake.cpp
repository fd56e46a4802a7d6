/*
 * Runs both roles of the Noise IKpsk2 handshake. Identity::init precomputes the static-static
 * secret and the two starting hashes once. The initiator calls writeInitiation and keeps the
 * InitiatorState, and the responder answers with readInitiation and then writeResponse. The
 * initiator finishes with readResponse, which gives it the transport keys mirrored from the
 * responder's. Both sides must mix the same bytes into the chaining key and hash in the same
 * order, or the AEAD tags fail.
 */
#include "Handshake.h"

#include "Crypto.h"
#include "Wire.h"

#include <cstring>
#include <string_view>

namespace wgengine::handshake {
namespace {

using crypto::Bytes;

// These strings are hashed into the starting chaining key and hash, so changing either breaks
// agreement with any peer.
constexpr std::string_view construction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view identifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

Bytes bytes(std::string_view text) {
    return Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
Bytes bytes(const uint8_t* data, std::size_t size) {
    return Bytes(data, size);
}
template <std::size_t N> Bytes bytes(const std::array<uint8_t, N>& a) {
    return Bytes(a.data(), N);
}
template <std::size_t N> Bytes bytes(const Secret<N>& s) {
    return Bytes(s.data(), N);
}

// The chaining key and hash every handshake starts from.
struct Initial {
    Hash chainingKey{};
    Hash hash{};
    bool valid = false;

    // Built once, through the static in initial(). If hashing fails, `valid` stays false, and both
    // startChain and Identity::init refuse to go on.
    Initial() {
        valid = crypto::hash({bytes(construction)}, chainingKey.data()) &&
                crypto::hash({bytes(chainingKey), bytes(identifier)}, hash.data());
    }
};

const Initial& initial() {
    static const Initial values;
    return values;
}

// h = HASH(h || data), written over h; this works because hash() reads every part before it writes
// the output.
bool mixHash(Hash& h, Bytes data) {
    return crypto::hash({bytes(h), data}, h.data());
}

bool startChain(Key& chainingKey) {
    if (!initial().valid) {
        return false;
    }
    std::memcpy(chainingKey.data(), initial().chainingKey.data(), chainingKey.size());
    return true;
}

// C = KDF1(C, input)
bool mixChain(Key& chainingKey, Bytes input) {
    return crypto::kdf(chainingKey.data(), input, chainingKey.data());
}

// (C, k) = KDF2(C, input)
bool mixKey(Key& chainingKey, Bytes input, Key& key) {
    return crypto::kdf(chainingKey.data(), input, chainingKey.data(), key.data());
}

// Both outputs come from an empty input. The order of first and second sets the direction, and the
// two roles pass them swapped.
bool deriveTransport(const Key& chainingKey, Key& first, Key& second) {
    return crypto::kdf(chainingKey.data(), Bytes(), first.data(), second.data());
}

} // namespace

// The static-static secret is the same in every handshake with this peer, so it is computed once
// here and used by both roles. An all-zero secret makes init fail.
bool Identity::init(const Key& privateKey, const PublicKey& peer, const Key& presharedKey) {
    staticPrivate = privateKey;
    peerPublic = peer;
    preshared = presharedKey;
    if (!initial().valid || !crypto::x25519Public(staticPrivate, staticPublic.data()) ||
        !crypto::x25519Shared(staticPrivate, peerPublic.data(), staticShared)) {
        return false;
    }
    hashTowardsPeer = initial().hash;
    hashTowardsUs = initial().hash;
    return mixHash(hashTowardsPeer, bytes(peerPublic)) && mixHash(hashTowardsUs, bytes(staticPublic));
}

bool writeInitiation(const Identity& id, uint32_t localIndex, const Timestamp& timestamp, uint8_t* msg,
                     InitiatorState& state) {
    namespace at = wire::initiation;
    // Zeroing the message leaves the MAC fields blank for the cookie code to fill.
    std::memset(msg, 0, at::size);
    wire::store32(msg, wire::typeInitiation);
    wire::store32(msg + at::sender, localIndex);

    Key& c = state.chainingKey;
    Hash& h = state.hash;
    h = id.hashTowardsPeer;
    Key key;
    Key shared;
    uint8_t* ephemeral = msg + at::ephemeral;
    // The steps are: mix the ephemeral into the chain and hash, then the ephemeral-static DH,
    // sealing our static key, then the static-static secret, then sealing the timestamp. Each seal
    // uses counter 0 because mixKey has just produced a fresh key. The hash absorbs each cipher
    // text, so a changed byte breaks every later tag.
    if (!startChain(c) || !crypto::x25519Generate(state.ephemeralPrivate, ephemeral) ||
        !mixChain(c, bytes(ephemeral, 32)) || !mixHash(h, bytes(ephemeral, 32)) ||
        !crypto::x25519Shared(state.ephemeralPrivate, id.peerPublic.data(), shared) || !mixKey(c, bytes(shared), key) ||
        !crypto::aeadSeal(key.data(), 0, bytes(id.staticPublic), bytes(h), msg + at::sealedStatic) ||
        !mixHash(h, bytes(msg + at::sealedStatic, 32 + wire::tagSize)) || !mixKey(c, bytes(id.staticShared), key) ||
        !crypto::aeadSeal(key.data(), 0, bytes(timestamp), bytes(h), msg + at::sealedTimestamp) ||
        !mixHash(h, bytes(msg + at::sealedTimestamp, wire::timestampSize + wire::tagSize))) {
        return false;
    }
    // The index is recorded only after every step has succeeded.
    state.localIndex = localIndex;
    return true;
}

bool readInitiation(const Identity& id, const uint8_t* msg, ReceivedInitiation& out) {
    namespace at = wire::initiation;
    Key& c = out.chainingKey;
    Hash& h = out.hash;
    h = id.hashTowardsUs;
    std::memcpy(out.remoteEphemeral.data(), msg + at::ephemeral, 32);
    Key key;
    Key shared;
    PublicKey peerStatic{};
    // This mirrors writeInitiation, with our static private key on the initiator's ephemeral. The
    // peer's static key is opened first so it can be compared before any more work is done.
    if (!startChain(c) || !mixChain(c, bytes(out.remoteEphemeral)) || !mixHash(h, bytes(out.remoteEphemeral)) ||
        !crypto::x25519Shared(id.staticPrivate, out.remoteEphemeral.data(), shared) || !mixKey(c, bytes(shared), key) ||
        !crypto::aeadOpen(key.data(), 0, bytes(msg + at::sealedStatic, 32 + wire::tagSize), bytes(h),
                          peerStatic.data())) {
        return false;
    }
    // Only the one configured peer may start a session.
    if (CRYPTO_memcmp(peerStatic.data(), id.peerPublic.data(), 32) != 0) {
        return false;
    }
    if (!mixHash(h, bytes(msg + at::sealedStatic, 32 + wire::tagSize)) || !mixKey(c, bytes(id.staticShared), key) ||
        !crypto::aeadOpen(key.data(), 0, bytes(msg + at::sealedTimestamp, wire::timestampSize + wire::tagSize),
                          bytes(h), out.timestamp.data()) ||
        !mixHash(h, bytes(msg + at::sealedTimestamp, wire::timestampSize + wire::tagSize))) {
        return false;
    }
    // The sender index is taken only after both seals have authenticated.
    out.remoteIndex = wire::load32(msg + at::sender);
    return true;
}

bool writeResponse(const Identity& id, const ReceivedInitiation& in, uint32_t localIndex, uint8_t* msg,
                   TransportKeys& keys) {
    namespace at = wire::response;
    std::memset(msg, 0, at::size);
    wire::store32(msg, wire::typeResponse);
    wire::store32(msg + at::sender, localIndex);
    wire::store32(msg + at::receiver, in.remoteIndex);

    // The initiation's chain and hash are copied, so `in` is left unchanged.
    Key c = in.chainingKey;
    Hash h = in.hash;
    Key ephemeralPrivate;
    Key shared;
    Key tau;
    Key key;
    uint8_t* ephemeral = msg + at::ephemeral;
    // This mixes the ephemeral-ephemeral DH and the DH of our ephemeral with the peer's static
    // key. The preshared key then goes through a three-output KDF, whose second output (tau)
    // enters the hash and whose third seals the empty payload, only a 16-byte tag.
    if (!crypto::x25519Generate(ephemeralPrivate, ephemeral) || !mixChain(c, bytes(ephemeral, 32)) ||
        !mixHash(h, bytes(ephemeral, 32)) ||
        !crypto::x25519Shared(ephemeralPrivate, in.remoteEphemeral.data(), shared) || !mixChain(c, bytes(shared)) ||
        !crypto::x25519Shared(ephemeralPrivate, id.peerPublic.data(), shared) || !mixChain(c, bytes(shared)) ||
        !crypto::kdf(c.data(), bytes(id.preshared), c.data(), tau.data(), key.data()) || !mixHash(h, bytes(tau)) ||
        !crypto::aeadSeal(key.data(), 0, Bytes(), bytes(h), msg + at::sealedEmpty)) {
        return false;
    }
    // The initiator's sending key is the responder's receiving key.
    return deriveTransport(c, keys.receive, keys.send);
}

// This works on copies of the state, so a response that fails leaves `state` untouched, and a
// later genuine response can still complete.
bool readResponse(const Identity& id, const InitiatorState& state, const uint8_t* msg, TransportKeys& keys) {
    namespace at = wire::response;
    Key c = state.chainingKey;
    Hash h = state.hash;
    Key shared;
    Key tau;
    Key key;
    // The opened text is empty, so nothing is written here; the buffer only supplies a valid
    // pointer.
    uint8_t nothing[1];
    const uint8_t* ephemeral = msg + at::ephemeral;
    if (!mixChain(c, bytes(ephemeral, 32)) || !mixHash(h, bytes(ephemeral, 32)) ||
        !crypto::x25519Shared(state.ephemeralPrivate, ephemeral, shared) || !mixChain(c, bytes(shared)) ||
        !crypto::x25519Shared(id.staticPrivate, ephemeral, shared) || !mixChain(c, bytes(shared)) ||
        !crypto::kdf(c.data(), bytes(id.preshared), c.data(), tau.data(), key.data()) || !mixHash(h, bytes(tau)) ||
        !crypto::aeadOpen(key.data(), 0, bytes(msg + at::sealedEmpty, wire::tagSize), bytes(h), nothing)) {
        return false;
    }
    // Here the first KDF output is our sending key, which is the opposite of the responder's
    // order.
    return deriveTransport(c, keys.send, keys.receive);
}

} // namespace wgengine::handshake
