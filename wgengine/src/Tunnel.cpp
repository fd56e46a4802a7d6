/*
 * Carries IP packets to and from one peer. Tunnel turns outgoing packets into datagrams and
 * incoming datagrams back into packets, and runs handshakes, session rotation and timers under one
 * mutex. Handshake messages pass through the handshake functions, the cookie checker and the jar,
 * and yield sessions held in three slots: next_ (answered but not yet confirmed by the peer),
 * current_ (used for sending) and previous_ (still opened for late messages). The batch paths
 * reserve counters or consult the replay window under the lock, run the cipher outside it with
 * pooled contexts, then record results under the lock again. tick must be called regularly: it
 * retransmits, rekeys, sends keep-alives and erases old keys, and each call returns at most one
 * datagram.
 */
#include "Tunnel.h"

#include "Base64.h"
#include "Crypto.h"
#include "Limits.h"
#include "Wire.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

namespace wgengine {
namespace {

// These results carry no datagram: size 0.
wireguard_result done() {
    return {WIREGUARD_DONE, 0};
}
wireguard_result error() {
    return {WIREGUARD_ERROR, 0};
}

// Elapsed time saturates at zero. A clock that steps back, or a mark set after `now` was read,
// never yields a huge elapsed value.
uint64_t since(uint64_t now, uint64_t then) {
    return now > then ? now - then : 0;
}

uint64_t realMonotonic() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

uint64_t wallClock() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

uint16_t loadBigEndian16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}

// Trims a decrypted packet to the length its IP header states; a stated length beyond the data is refused.
wireguard_result tunnelPacket(const uint8_t* packet, std::size_t size) {
    // The IPv4 total length at offset 2 includes the header. The IPv6 payload length at offset 4
    // leaves out the fixed 40-byte header.
    constexpr std::size_t ipv4Header = 20;
    constexpr std::size_t ipv6Header = 40;
    // The high nibble of the first byte is the IP version.
    if (size >= ipv4Header && packet[0] >> 4 == 4) {
        const std::size_t total = loadBigEndian16(packet + 2);
        // Example: a stated total of 60 with 64 decrypted bytes (padding added by the sender)
        // writes 60 bytes to the tunnel. A stated total of 80 is refused.
        if (total >= ipv4Header && total <= size) {
            return {WRITE_TO_TUNNEL_IPV4, total};
        }
    } else if (size >= ipv6Header && packet[0] >> 4 == 6) {
        // Example: a payload length of 20 gives 60 bytes. With 64 decrypted bytes, 60 are written
        // and the padding is dropped.
        const std::size_t total = ipv6Header + loadBigEndian16(packet + 4);
        if (total <= size) {
            return {WRITE_TO_TUNNEL_IPV6, total};
        }
    }
    return error();
}

} // namespace

Tunnel::Tunnel(uint16_t keepAliveSeconds, uint32_t index)
    : keepAlive_(keepAliveSeconds * limits::second), indexBase_(index & 0xffffff) {
    // The wall clock and the monotonic clock are read together, so timestamp() can advance wall
    // time by elapsed monotonic time. lastSent_ starts now, so the first persistent keep-alive is
    // a full interval away.
    wallAtOrigin_ = wallClock();
    clockAtOrigin_ = realMonotonic();
    lastSent_ = clockAtOrigin_;
}

std::unique_ptr<Tunnel> Tunnel::create(const char* privateKey, const char* peerPublicKey, const char* presharedKey,
                                       uint16_t keepAliveSeconds, uint32_t index) {
    Key secret;
    Key peer;
    Key preshared;
    static constexpr uint8_t zeros[32] = {};
    if (!decodeKey(privateKey, secret) || CRYPTO_memcmp(secret.data(), zeros, 32) == 0 ||
        !decodeKey(peerPublicKey, peer)) {
        return nullptr;
    }
    // The preshared key is optional. If it is null or empty, `preshared` stays as constructed. If
    // it is non-empty but does not decode, no tunnel is made.
    if (presharedKey && *presharedKey && !decodeKey(presharedKey, preshared)) {
        return nullptr;
    }
    std::unique_ptr<Tunnel> tunnel(new Tunnel(keepAliveSeconds, index));
    handshake::PublicKey peerKey{};
    std::memcpy(peerKey.data(), peer.data(), peerKey.size());
    // If any init fails, null is returned and the partly built tunnel is freed. randomBytes fills
    // one byte of indexCounter_, so the first index does not start from a fixed counter value.
    if (!tunnel->identity_.init(secret, peerKey, preshared) || !tunnel->checker_.init(tunnel->identity_.staticPublic) ||
        !tunnel->jar_.init(peerKey) || !crypto::randomBytes(&tunnel->indexCounter_, 1)) {
        return nullptr;
    }
    return tunnel;
}

uint64_t Tunnel::now() const {
    return clock_ ? clock_(clockContext_) : realMonotonic();
}

// Changing the clock re-anchors both origins and lastSent_ in it, so no elapsed time mixes
// readings from two clocks.
void Tunnel::setClock(ClockFunction now, void* ctx) {
    std::lock_guard lock(mutex_);
    clock_ = now;
    clockContext_ = ctx;
    wallAtOrigin_ = wallClock();
    clockAtOrigin_ = this->now();
    lastSent_ = clockAtOrigin_;
}

// TAI64N of the wall clock, advanced with the instance's monotonic clock so that it only ever grows: the peer
// refuses an initiation whose time stamp is not newer than the last one it accepted.
handshake::Timestamp Tunnel::timestamp(uint64_t now) {
    // Example: 2 s of monotonic time after the origin gives the origin wall time plus 2 s. If the
    // clock stalls or steps back, each call still returns the previous value plus 1 ns, so no two
    // initiations share a time stamp.
    const uint64_t wall = std::max(wallAtOrigin_ + since(now, clockAtOrigin_), lastTimestampNs_ + 1);
    lastTimestampNs_ = wall;
    // The seconds, offset by this constant, are written big-endian in 8 bytes and the nanoseconds
    // in 4. A wall time of 1.5 s would give the constant plus 1, and 500000000.
    const uint64_t seconds = 0x400000000000000aULL + wall / limits::second;
    const uint32_t nanoseconds = uint32_t(wall % limits::second);
    handshake::Timestamp out{};
    for (int i = 0; i < 8; ++i) {
        out[i] = uint8_t(seconds >> (56 - 8 * i));
    }
    for (int i = 0; i < 4; ++i) {
        out[8 + i] = uint8_t(nanoseconds >> (24 - 8 * i));
    }
    return out;
}

uint32_t Tunnel::allocateIndex() {
    for (;;) {
        // For a base of 0x123456 and a counter of 7, the index is 0x12345607. The loop retries
        // until the index matches neither the pending handshake nor any of the three sessions.
        const uint32_t index = indexBase_ << 8 | ++indexCounter_;
        if ((!pending_ || pending_->localIndex != index) && !sessionWithIndex(index)) {
            return index;
        }
    }
}

Session* Tunnel::sessionWithIndex(uint32_t index) {
    // There are only three slots, which is why a transport batch needs at most three keyed
    // contexts.
    for (Session* session : {current_.get(), previous_.get(), next_.get()}) {
        if (session && session->localIndex() == index) {
            return session;
        }
    }
    return nullptr;
}

Session* Tunnel::sendingSession(uint64_t now) {
    // A session may send only while it is younger than rejectAfterTime and its counter is below
    // rejectAfterMessages. Otherwise packets wait for a new handshake.
    if (current_ && since(now, current_->createdAt()) < limits::rejectAfterTime &&
        current_->sendCounter() < limits::rejectAfterMessages) {
        return current_.get();
    }
    return nullptr;
}

wireguard_result Tunnel::sent(uint32_t size, uint64_t now) {
    noteSent(size, now);
    return {WRITE_TO_NETWORK, size};
}

// Any datagram sent resets the persistent keep-alive and makes a pending reply keep-alive
// unnecessary.
void Tunnel::noteSent(uint64_t bytes, uint64_t now) {
    txBytes_ += bytes;
    lastSent_ = now;
    keepaliveDueSince_.reset();
}

wireguard_result Tunnel::sendInitiation(uint8_t* dst, uint32_t dstSize, uint64_t now) {
    if (!dst || dstSize < wire::initiation::size) {
        return error();
    }
    // The new state is installed only once the message is written and stamped, so a failure leaves
    // any earlier pending handshake in place.
    auto state = std::make_unique<handshake::InitiatorState>();
    const uint32_t index = allocateIndex();
    if (!handshake::writeInitiation(identity_, index, timestamp(now), dst, *state) ||
        !jar_.stamp(dst, wire::initiation::size, index, now)) {
        return error();
    }
    uint8_t jitter[2] = {};
    crypto::randomBytes(jitter, sizeof jitter);
    // Only the first initiation of an attempt sets the start; retransmissions keep it, so tick
    // gives up rekeyAttemptTime after the first one.
    if (!pending_) {
        attemptStartedAt_ = now;
    }
    pending_ = std::move(state);
    lastInitiationAt_ = now;
    // Two random bytes give 0..65535, reduced to 0..maxRetransmitJitterMs milliseconds. tick adds
    // this to rekeyTimeout before it retransmits.
    retransmitJitter_ =
        (uint64_t(jitter[0] << 8 | jitter[1]) % (limits::maxRetransmitJitterMs + 1)) * limits::millisecond;
    // This initiation answers both the rekey request and the unanswered-data timer.
    handshakeWanted_ = false;
    unansweredSince_.reset();
    return sent(wire::initiation::size, now);
}

wireguard_result Tunnel::sendTransport(Session& session, const uint8_t* src, uint32_t size, uint8_t* dst,
                                       uint32_t dstSize, uint64_t now) {
    // An empty payload is sealed as a keep-alive.
    const std::size_t sealed = Session::sealedSize(size);
    if (!dst || dstSize < sealed || !session.seal(src, size, dst)) {
        return error();
    }
    noteSealed(session, size != 0, now);
    return sent(uint32_t(sealed), now);
}

void Tunnel::noteSealed(const Session& session, bool carriesData, uint64_t now) {
    // Only data starts the silence timer; keep-alives do not. If nothing arrives within
    // newHandshakeAfterSilence, tick starts a handshake.
    if (carriesData && !unansweredSince_) {
        unansweredSince_ = now;
    }
    const uint64_t age = since(now, session.createdAt());
    // No rekey is requested while a next_ session younger than rekeyTimeout is waiting for
    // confirmation. Otherwise a rekey is requested when the counter reaches rekeyAfterMessages or
    // the age reaches the initiator's or responder's limit.
    const bool renewalUnderWay = next_ && since(now, next_->createdAt()) < limits::rekeyTimeout;
    if (!renewalUnderWay && (session.sendCounter() >= limits::rekeyAfterMessages ||
                             age >= (session.initiator() ? limits::rekeyAfterTime : limits::responderRekeyAfterTime))) {
        // Sent on the next tick: this call already produces its one datagram.
        handshakeWanted_ = true;
    }
}

wireguard_result Tunnel::encapsulate(const uint8_t* src, uint32_t size, uint8_t* dst, uint32_t dstSize) {
    if (!src || size == 0) {
        return error();
    }
    std::lock_guard lock(mutex_);
    return encapsulateLocked(src, size, dst, dstSize, now());
}

wireguard_result Tunnel::encapsulateLocked(const uint8_t* src, uint32_t size, uint8_t* dst, uint32_t dstSize,
                                           uint64_t now) {
    // encapsulateSlice also reaches this with items it has not checked, so the check is repeated.
    if (!src || size == 0) {
        return error();
    }
    if (Session* session = sendingSession(now)) {
        return sendTransport(*session, src, size, dst, dstSize, now);
    }
    // No session to send on: the packet is dropped and a handshake started, unless one is under way or the
    // initiator of a session we just answered is about to confirm it.
    if (pending_ || (next_ && since(now, next_->createdAt()) < limits::rekeyTimeout)) {
        return done();
    }
    return sendInitiation(dst, dstSize, now);
}

void Tunnel::encapsulateBatch(wg_batch_item* items, uint32_t count) {
    // Slices hold at most batchSlice items, so the per-slice arrays keep a fixed size. A count of
    // 2.5 slices runs as two full slices and one half slice.
    for (uint32_t done = 0; done < count; done += batchSlice) {
        encapsulateSlice(items + done, std::min(batchSlice, count - done));
    }
}

// Counters and the timers' bookkeeping under the lock, then every packet sealed outside it with a context of
// the batch's own.
void Tunnel::encapsulateSlice(wg_batch_item* items, uint32_t count) {
    std::array<bool, batchSlice> toSeal{};
    uint64_t counter = 0;
    uint32_t remoteIndex = 0;
    CipherCtx ctx;
    {
        std::lock_guard lock(mutex_);
        const uint64_t t = now();
        Session* session = sendingSession(t);
        // With no usable session, every item takes the single-packet path. The first item may
        // start a handshake; the rest find pending_ set and return done.
        if (!session) {
            for (uint32_t i = 0; i < count; ++i) {
                items[i].result =
                    encapsulateLocked(items[i].src, items[i].src_size, items[i].dst, items[i].dst_size, t);
            }
            return;
        }
        uint64_t wanted = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const wg_batch_item& item = items[i];
            // Each item is judged before any sealing. A sealable item gets WRITE_TO_NETWORK with
            // its sealed size in advance; any other item gets error.
            toSeal[i] = item.src && item.src_size && item.dst && item.dst_size >= Session::sealedSize(item.src_size);
            items[i].result =
                toSeal[i] ? wireguard_result{WRITE_TO_NETWORK, Session::sealedSize(item.src_size)} : error();
            wanted += toSeal[i];
        }
        if (wanted == 0) {
            return;
        }
        // The context is keyed while the lock is held, because the session pointer is valid only
        // under the lock.
        ctx = ciphers_.take();
        if (!ctx || !session->loadSendKey(ctx.get())) {
            for (uint32_t i = 0; i < count; ++i) {
                items[i].result = error();
            }
            return;
        }
        // Only at the very end of the counter space are there fewer than wanted; the rest is refused.
        const uint64_t granted = session->reserve(wanted, counter);
        uint64_t taken = 0;
        uint64_t bytes = 0;
        // Counters go out in item order: the first `granted` sealable items get first, first+1,
        // and so on. Any sealable items after those are refused.
        for (uint32_t i = 0; i < count; ++i) {
            if (toSeal[i] && taken < granted) {
                ++taken;
                bytes += items[i].result.size;
            } else if (toSeal[i]) {
                toSeal[i] = false;
                items[i].result = error();
            }
        }
        remoteIndex = session->remoteIndex();
        // One noteSealed covers the whole slice, and the bytes are counted now so timers and stats
        // move before sealing; failed bytes are subtracted later.
        noteSealed(*session, true, t);
        noteSent(bytes, t);
    }
    uint64_t failedBytes = 0;
    for (uint32_t i = 0; i < count; ++i) {
        wg_batch_item& item = items[i];
        // The counter advances only for items being sealed, following the reserved order. A failed
        // seal still uses up its counter.
        if (toSeal[i] &&
            !Session::sealTransport(ctx.get(), remoteIndex, counter++, item.src, item.src_size, item.dst)) {
            failedBytes += item.result.size;
            item.result = error();
        }
    }
    ciphers_.give(std::move(ctx));
    // txBytes_ is shared with other threads, so the correction happens under the lock.
    if (failedBytes) {
        std::lock_guard lock(mutex_);
        txBytes_ -= failedBytes;
    }
}

wireguard_result Tunnel::forceHandshake(uint8_t* dst, uint32_t dstSize) {
    std::lock_guard lock(mutex_);
    const uint64_t t = now();
    // A second initiation right behind the first would only replace the state the peer's answer is meant for
    // (and the peer drops initiations that follow each other closely).
    if (pending_ && since(t, lastInitiationAt_) < limits::rekeyTimeout) {
        return done();
    }
    return sendInitiation(dst, dstSize, t);
}

wireguard_result Tunnel::decapsulate(const uint8_t* src, uint32_t size, uint8_t* dst, uint32_t dstSize) {
    // A message must hold at least its 4-byte type. Each type's exact or minimum size is checked
    // before parsing.
    if (!src || !dst || size < 4) {
        return error();
    }
    std::lock_guard lock(mutex_);
    const uint64_t t = now();
    switch (wire::load32(src)) {
    case wire::typeInitiation:
        return size == wire::initiation::size ? receiveInitiation(src, dst, dstSize, t) : error();
    case wire::typeResponse:
        return size == wire::response::size ? receiveResponse(src, dst, dstSize, t) : error();
    case wire::typeCookieReply:
        return size == wire::cookieReply::size ? receiveCookieReply(src, t) : error();
    case wire::typeTransport:
        return size >= wire::transport::minSize ? receiveTransport(src, size, dst, dstSize, t) : error();
    default:
        return error();
    }
}

std::optional<wireguard_result> Tunnel::cookieInsteadOf(const uint8_t* msg, std::size_t size, uint32_t sender,
                                                        uint8_t* dst, uint32_t dstSize, uint64_t now) {
    // A cookie reply goes out only when the checker reports load and mac2 does not verify. nullopt
    // tells the caller to process the message normally.
    if (!checker_.underLoad(now) || checker_.mac2Valid(msg, size, now)) {
        return std::nullopt;
    }
    if (dstSize < wire::cookieReply::size || !checker_.writeReply(msg, size, sender, now, dst)) {
        return error();
    }
    // The message has not authenticated and the reply goes to whoever sent it (under a spoofed flood, anyone):
    // neither is the peer's traffic, so no counter and no timer of the session moves.
    return wireguard_result{WRITE_TO_NETWORK, wire::cookieReply::size};
}

wireguard_result Tunnel::receiveInitiation(const uint8_t* msg, uint8_t* dst, uint32_t dstSize, uint64_t now) {
    constexpr std::size_t size = wire::initiation::size;
    // mac1 is checked first, and the buffer must fit a response, even though a cookie reply may be
    // written instead.
    if (dstSize < wire::response::size || !checker_.mac1Valid(msg, size)) {
        return error();
    }
    if (auto cookie = cookieInsteadOf(msg, size, wire::load32(msg + wire::initiation::sender), dst, dstSize, now)) {
        return *cookie;
    }
    handshake::ReceivedInitiation initiation;
    if (!handshake::readInitiation(identity_, msg, initiation)) {
        return error();
    }
    // A replayed initiation carries a time stamp we have already seen.
    if (greatestTimestamp_ &&
        std::memcmp(initiation.timestamp.data(), greatestTimestamp_->data(), initiation.timestamp.size()) <= 0) {
        return error();
    }
    const uint32_t index = allocateIndex();
    handshake::TransportKeys keys;
    // A responder session waits in next_ until the initiator's first transport message on it
    // arrives.
    auto session = std::make_unique<Session>(index, initiation.remoteIndex, false, now);
    if (!handshake::writeResponse(identity_, initiation, index, dst, keys) || !session->init(keys.send, keys.receive) ||
        !jar_.stamp(dst, wire::response::size, index, now)) {
        return error();
    }
    // The time stamp and next_ change only after the response is written and stamped, so a failed
    // initiation leaves the state as it was.
    greatestTimestamp_ = initiation.timestamp;
    next_ = std::move(session);
    sessionDerived(now);
    rxBytes_ += size;
    return sent(wire::response::size, now);
}

wireguard_result Tunnel::receiveResponse(const uint8_t* msg, uint8_t* dst, uint32_t dstSize, uint64_t now) {
    constexpr std::size_t size = wire::response::size;
    if (dstSize < wire::cookieReply::size || !checker_.mac1Valid(msg, size)) {
        return error();
    }
    // A response to no handshake of ours is refused before it counts as load: it costs nothing, and replayed old
    // responses would otherwise have the peer's real answer turned away with a cookie reply.
    if (!pending_ || pending_->localIndex != wire::load32(msg + wire::response::receiver)) {
        return error();
    }
    if (auto cookie = cookieInsteadOf(msg, size, wire::load32(msg + wire::response::sender), dst, dstSize, now)) {
        return *cookie;
    }
    handshake::TransportKeys keys;
    auto session =
        std::make_unique<Session>(pending_->localIndex, wire::load32(msg + wire::response::sender), true, now);
    if (!handshake::readResponse(identity_, *pending_, msg, keys) || !session->init(keys.send, keys.receive)) {
        return error();
    }
    // The round trip is measured from the last initiation sent, possibly a retransmission, to this
    // response, in milliseconds, clamped to int32.
    rttMs_ = int32_t(std::min<uint64_t>(since(now, lastInitiationAt_) / limits::millisecond, INT32_MAX));
    pending_.reset();
    // The old current session becomes previous, so messages still in flight on it can be opened.
    // Any older previous session is dropped.
    previous_ = std::move(current_);
    current_ = std::move(session);
    sessionDerived(now);
    unansweredSince_.reset();
    rxBytes_ += size;
    // The responder cannot send on the new session before it has seen it used: confirm it at once.
    return sendTransport(*current_, nullptr, 0, dst, dstSize, now);
}

wireguard_result Tunnel::receiveCookieReply(const uint8_t* msg, uint64_t now) {
    // Only a reply the jar accepts counts as received bytes.
    if (!jar_.readReply(msg, now)) {
        return error();
    }
    rxBytes_ += wire::cookieReply::size;
    return done();
}

wireguard_result Tunnel::receiveTransport(const uint8_t* msg, uint32_t size, uint8_t* dst, uint32_t dstSize,
                                          uint64_t now) {
    // The receiver index picks the session from the three slots.
    Session* session = sessionWithIndex(wire::load32(msg + wire::transport::receiver));
    // decapsulate has already checked size >= minSize, so this subtraction cannot wrap.
    const std::size_t textSize = size - wire::transport::minSize;
    if (!session || since(now, session->createdAt()) >= limits::rejectAfterTime || dstSize < textSize ||
        !session->open(msg, size, dst)) {
        return error();
    }
    return transportReceived(session, size, dst, now);
}

wireguard_result Tunnel::transportReceived(Session* session, uint32_t size, const uint8_t* text, uint64_t now) {
    const std::size_t textSize = size - wire::transport::minSize;
    // The first message on next_ confirms the handshake answered earlier. next_ becomes current,
    // and the old current becomes previous.
    if (session == next_.get()) {
        previous_ = std::move(current_);
        current_ = std::move(next_);
    }
    rxBytes_ += size;
    unansweredSince_.reset();
    // An initiator whose current session is older than initiatorRekeyOnReceive asks for a
    // handshake when a message arrives, so renewal starts even if it sends little.
    if (session == current_.get() && session->initiator() &&
        since(now, session->createdAt()) >= limits::initiatorRekeyOnReceive) {
        handshakeWanted_ = true;
    }
    if (textSize == 0) {
        return done(); // keep-alive
    }
    // Received data starts the reply keep-alive timer. Any send clears it in noteSent; otherwise
    // tick sends an empty transport message after keepaliveTimeout.
    if (!keepaliveDueSince_) {
        keepaliveDueSince_ = now;
    }
    return tunnelPacket(text, textSize);
}

namespace {

bool looksLikeTransport(const wg_batch_item& item) {
    // Only the type and the minimum size are checked here; every other check is in
    // decapsulateTransports.
    return item.src && item.src_size >= wire::transport::minSize && wire::load32(item.src) == wire::typeTransport;
}

} // namespace

// Runs of transport messages go through decapsulateTransports; anything else is taken alone, in its place, so
// that a session a handshake message brings is there for the messages after it.
void Tunnel::decapsulateBatch(wg_batch_item* items, uint32_t count) {
    uint32_t i = 0;
    while (i < count) {
        uint32_t run = 0;
        // For transport, transport, response, transport, this gives a run of 2, then the response
        // alone, then a run of 1. Runs are capped at batchSlice to fit the fixed arrays.
        while (i + run < count && run < batchSlice && looksLikeTransport(items[i + run])) {
            ++run;
        }
        if (run > 0) {
            decapsulateTransports(items + i, run);
            i += run;
        } else {
            items[i].result = decapsulate(items[i].src, items[i].src_size, items[i].dst, items[i].dst_size);
            ++i;
        }
    }
}

// The replay window is consulted under the lock, the messages are opened outside it, and the window is checked
// again and advanced under the lock: a counter that came twice, in this batch or in another thread's, is taken
// once.
void Tunnel::decapsulateTransports(wg_batch_item* items, uint32_t count) {
    // One context per session the batch uses: at most the previous, the current and the next.
    struct Keyed {
        uint64_t serial = 0;
        CipherCtx ctx;
    };
    std::array<Keyed, 3> keyed;
    std::size_t keyedCount = 0;
    // Per item: 0 refused, otherwise 1 + its entry in `keyed`.
    std::array<uint8_t, batchSlice> opener{};
    {
        std::lock_guard lock(mutex_);
        const uint64_t t = now();
        for (uint32_t i = 0; i < count; ++i) {
            wg_batch_item& item = items[i];
            item.result = error();
            // looksLikeTransport guaranteed src_size >= minSize, so the room check below cannot
            // wrap.
            const Session* session = sessionWithIndex(wire::load32(item.src + wire::transport::receiver));
            if (!session || since(t, session->createdAt()) >= limits::rejectAfterTime || !item.dst ||
                item.dst_size < item.src_size - wire::transport::minSize ||
                !session->acceptable(wire::load64(item.src + wire::transport::counter))) {
                continue;
            }
            std::size_t k = 0;
            // Contexts are matched by serial rather than by pointer, since a later session can
            // reuse an index.
            while (k < keyedCount && keyed[k].serial != session->serial()) {
                ++k;
            }
            if (k == keyedCount) {
                if (keyedCount == keyed.size()) {
                    // An item for which no context is available keeps its error result.
                    continue;
                }
                CipherCtx ctx = ciphers_.take();
                if (!ctx || !session->loadReceiveKey(ctx.get())) {
                    continue;
                }
                keyed[keyedCount++] = Keyed{session->serial(), std::move(ctx)};
            }
            opener[i] = uint8_t(k + 1);
        }
    }
    bool anyOpened = false;
    for (uint32_t i = 0; i < count; ++i) {
        // Opening runs without the lock. Each context is used only by this thread. The earlier
        // acceptable() check was only a pre-filter.
        if (opener[i] &&
            !Session::openTransport(keyed[opener[i] - 1].ctx.get(), items[i].src, items[i].src_size, items[i].dst)) {
            opener[i] = 0;
        }
        anyOpened = anyOpened || opener[i];
    }
    for (std::size_t k = 0; k < keyedCount; ++k) {
        ciphers_.give(std::move(keyed[k].ctx));
    }
    if (!anyOpened) {
        return;
    }
    std::lock_guard lock(mutex_);
    const uint64_t t = now();
    for (uint32_t i = 0; i < count; ++i) {
        if (!opener[i]) {
            continue;
        }
        wg_batch_item& item = items[i];
        Session* session = sessionWithIndex(wire::load32(item.src + wire::transport::receiver));
        const uint64_t counter = wire::load64(item.src + wire::transport::counter);
        // The session may have been replaced or erased meanwhile.
        if (!session || session->serial() != keyed[opener[i] - 1].serial ||
            since(t, session->createdAt()) >= limits::rejectAfterTime || !session->acceptable(counter)) {
            continue;
        }
        session->accept(counter);
        // For items on next_, the first one promotes it to current; later items find it already
        // current.
        item.result = transportReceived(session, item.src_size, item.dst, t);
    }
}

wireguard_result Tunnel::tick(uint8_t* dst, uint32_t dstSize) {
    std::lock_guard lock(mutex_);
    const uint64_t t = now();
    // Keys are erased first. eraseKeys also clears pending_, so none of the handshake timers below
    // acts on erased state.
    if (lastDerived_ && since(t, *lastDerived_) >= limits::eraseKeysAfter) {
        eraseKeys();
    }
    if (pending_) {
        // Retransmit after rekeyTimeout plus jitter. Give up once rekeyAttemptTime has passed
        // since the attempt began, then fall through to the keep-alive checks.
        if (since(t, lastInitiationAt_) >= limits::rekeyTimeout + retransmitJitter_) {
            if (since(t, attemptStartedAt_) >= limits::rekeyAttemptTime) {
                giveUpHandshake();
            } else {
                return sendInitiation(dst, dstSize, t);
            }
        }
    } else if (handshakeWanted_ ||
               (unansweredSince_ && since(t, *unansweredSince_) >= limits::newHandshakeAfterSilence)) {
        return sendInitiation(dst, dstSize, t);
    }
    // The reply keep-alive is sent only if a session can still send; otherwise it is dropped.
    if (keepaliveDueSince_ && since(t, *keepaliveDueSince_) >= limits::keepaliveTimeout) {
        keepaliveDueSince_.reset();
        if (Session* session = sendingSession(t)) {
            return sendTransport(*session, nullptr, 0, dst, dstSize, t);
        }
    }
    // Persistent keep-alive: an empty transport message on a usable session, or, with no session
    // and no handshake under way, an initiation.
    if (keepAlive_ && since(t, lastSent_) >= keepAlive_) {
        if (Session* session = sendingSession(t)) {
            return sendTransport(*session, nullptr, 0, dst, dstSize, t);
        }
        if (!pending_) {
            return sendInitiation(dst, dstSize, t);
        }
    }
    return done();
}

void Tunnel::sessionDerived(uint64_t now) {
    lastDerived_ = now;
    // A session has just been derived, so no handshake is wanted.
    handshakeWanted_ = false;
}

void Tunnel::giveUpHandshake() {
    pending_.reset();
    handshakeWanted_ = false;
    unansweredSince_.reset();
}

void Tunnel::eraseKeys() {
    giveUpHandshake();
    // Pooled contexts still hold keys loaded from the sessions being erased. Clearing the pool
    // frees them.
    ciphers_.clear();
    previous_.reset();
    current_.reset();
    next_.reset();
    lastDerived_.reset();
    keepaliveDueSince_.reset();
}

wg_stats_record Tunnel::stats() {
    std::lock_guard lock(mutex_);
    const uint64_t t = now();
    wg_stats_record record{};
    // -1 when no session has been derived since creation or since the keys were last erased.
    record.time_since_last_handshake = lastDerived_ ? int64_t(since(t, *lastDerived_) / limits::second) : -1;
    record.tx_bytes = txBytes_;
    record.rx_bytes = rxBytes_;
    record.estimated_rtt = rttMs_.load();
    if (current_ && current_->replay().accepted()) {
        // Example: highest counter 99 means 100 messages expected; with 95 accepted, the estimated
        // loss is 0.05.
        const double expected = double(current_->replay().highest()) + 1.0;
        record.estimated_loss = float(std::clamp(1.0 - double(current_->replay().accepted()) / expected, 0.0, 1.0));
    }
    return record;
}

} // namespace wgengine
