/*
 * Holds one pair of transport keys. Outgoing packets are sealed under an increasing counter, and
 * incoming ones are opened after the replay check. init() must succeed before seal() or open() is
 * called, because it creates and loads both cipher contexts. Helpers that take a cipher context,
 * together with reserve() and loadSendKey/loadReceiveKey, let a caller seal or open with its own
 * contexts, using counters that were handed out ahead.
 */
#include "Session.h"

#include "Limits.h"
#include "Wire.h"

#include <atomic>
#include <cstring>

namespace wgengine {
namespace {

// Same layout as the crypto code's nonce: 4 zero bytes, then the counter.
void nonceFor(uint64_t counter, uint8_t nonce[12]) {
    std::memset(nonce, 0, 4);
    wire::store64(nonce + 4, counter);
}

// The counter is shared by every Session, so each one gets a distinct serial, and the first is 1.
uint64_t nextSerial() {
    static std::atomic<uint64_t> serial{0};
    return ++serial;
}

} // namespace

Session::Session(uint32_t localIndex, uint32_t remoteIndex, bool initiator, uint64_t createdAt)
    : serial_(nextSerial()), localIndex_(localIndex), remoteIndex_(remoteIndex), initiator_(initiator),
      createdAt_(createdAt) {}

bool Session::init(const Key& sendKey, const Key& receiveKey) {
    sendKey_ = sendKey;
    receiveKey_ = receiveKey;
    send_ = TransportCipher::create();
    receive_ = TransportCipher::create();
    return send_ && receive_ && send_->loadSealKey(sendKey) && receive_->loadOpenKey(receiveKey);
}

// A 20-byte packet pads to 32, so the result is minSize + 32; an empty packet adds nothing.
std::size_t Session::sealedSize(std::size_t size) {
    return wire::transport::minSize + ((size + 15) & ~std::size_t(15));
}

bool Session::sealTransport(TransportCipher* ctx, uint32_t remoteIndex, uint64_t counter, const uint8_t* src,
                            std::size_t size, uint8_t* dst) {
    const std::size_t padded = (size + 15) & ~std::size_t(15);
    uint8_t* text = dst + wire::transport::header;
    // The packet is moved next to its padding first: one cipher call over both is cheaper than a second call
    // for the few padding bytes, which would cost a partial block on each side.
    if (size && src != text) {
        std::memmove(text, src, size);
    }
    // The padding is zeroed so the padded length is whole 16-byte blocks; the tag goes right after
    // it.
    std::memset(text + size, 0, padded - size);
    uint8_t nonce[12];
    nonceFor(counter, nonce);
    if (!ctx->seal(nonce, text, padded, text + padded)) {
        return false;
    }
    wire::store32(dst, wire::typeTransport);
    wire::store32(dst + wire::transport::receiver, remoteIndex);
    wire::store64(dst + wire::transport::counter, counter);
    return true;
}

bool Session::openTransport(TransportCipher* ctx, const uint8_t* msg, std::size_t size, uint8_t* dst) {
    const uint64_t counter = wire::load64(msg + wire::transport::counter);
    const std::size_t textSize = size - wire::transport::minSize;
    uint8_t tag[wire::tagSize];
    std::memcpy(tag, msg + size - wire::tagSize, wire::tagSize);
    uint8_t nonce[12];
    nonceFor(counter, nonce);
    return ctx->open(nonce, msg + wire::transport::header, textSize, dst, tag);
}

bool Session::seal(const uint8_t* src, std::size_t size, uint8_t* dst) {
    // The counter is checked before sealing and advanced only after sealing succeeds, so a failed
    // seal does not use up a counter.
    if (sendCounter_ >= limits::rejectAfterMessages ||
        !sealTransport(send_.get(), remoteIndex_, sendCounter_, src, size, dst)) {
        return false;
    }
    ++sendCounter_;
    return true;
}

bool Session::open(const uint8_t* msg, std::size_t size, uint8_t* dst) {
    const uint64_t counter = wire::load64(msg + wire::transport::counter);
    // The window is updated only after authentication, so a forged packet cannot advance it or
    // mark a counter as used.
    if (!acceptable(counter) || !openTransport(receive_.get(), msg, size, dst)) {
        return false;
    }
    replay_.accept(counter);
    return true;
}

// With sendCounter_ three below the limit and wanted = 10, granted is 3 and first is the old
// counter. The caller then owns counters first to first + 2.
uint64_t Session::reserve(uint64_t wanted, uint64_t& first) {
    const uint64_t left = sendCounter_ < limits::rejectAfterMessages ? limits::rejectAfterMessages - sendCounter_ : 0;
    const uint64_t granted = wanted < left ? wanted : left;
    first = sendCounter_;
    sendCounter_ += granted;
    return granted;
}

bool Session::loadSendKey(TransportCipher* ctx) const {
    return ctx->loadSealKey(sendKey_);
}

bool Session::loadReceiveKey(TransportCipher* ctx) const {
    return ctx->loadOpenKey(receiveKey_);
}

// Counters at or above the limit are refused before the window is even consulted.
bool Session::acceptable(uint64_t counter) const {
    return counter < limits::rejectAfterMessages && replay_.check(counter);
}

} // namespace wgengine
