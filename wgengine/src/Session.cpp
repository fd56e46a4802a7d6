#include "Session.h"

#include "Limits.h"
#include "Wire.h"

#include <atomic>
#include <cstring>

namespace wgengine {
namespace {

void nonceFor(uint64_t counter, uint8_t nonce[12]) {
    std::memset(nonce, 0, 4);
    wire::store64(nonce + 4, counter);
}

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
    send_.reset(EVP_CIPHER_CTX_new());
    receive_.reset(EVP_CIPHER_CTX_new());
    return send_ && receive_ &&
           EVP_EncryptInit_ex(send_.get(), EVP_chacha20_poly1305(), nullptr, sendKey.data(), nullptr) == 1 &&
           EVP_DecryptInit_ex(receive_.get(), EVP_chacha20_poly1305(), nullptr, receiveKey.data(), nullptr) == 1;
}

std::size_t Session::sealedSize(std::size_t size) {
    return wire::transport::minSize + ((size + 15) & ~std::size_t(15));
}

bool Session::sealTransport(EVP_CIPHER_CTX* ctx, uint32_t remoteIndex, uint64_t counter, const uint8_t* src,
                            std::size_t size, uint8_t* dst) {
    const std::size_t padded = (size + 15) & ~std::size_t(15);
    uint8_t* text = dst + wire::transport::header;
    // The packet is moved next to its padding first: one cipher call over both is cheaper than a second call
    // for the few padding bytes, which would cost a partial block on each side.
    if (size && src != text) {
        std::memmove(text, src, size);
    }
    std::memset(text + size, 0, padded - size);
    uint8_t nonce[12];
    nonceFor(counter, nonce);
    int len = 0;
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
        (padded && EVP_EncryptUpdate(ctx, text, &len, text, int(padded)) != 1) ||
        EVP_EncryptFinal_ex(ctx, text + padded, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(wire::tagSize), text + padded) != 1) {
        return false;
    }
    wire::store32(dst, wire::typeTransport);
    wire::store32(dst + wire::transport::receiver, remoteIndex);
    wire::store64(dst + wire::transport::counter, counter);
    return true;
}

bool Session::openTransport(EVP_CIPHER_CTX* ctx, const uint8_t* msg, std::size_t size, uint8_t* dst) {
    const uint64_t counter = wire::load64(msg + wire::transport::counter);
    const std::size_t textSize = size - wire::transport::minSize;
    uint8_t tag[wire::tagSize];
    std::memcpy(tag, msg + size - wire::tagSize, wire::tagSize);
    uint8_t nonce[12];
    nonceFor(counter, nonce);
    int len = 0;
    return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
           (!textSize || EVP_DecryptUpdate(ctx, dst, &len, msg + wire::transport::header, int(textSize)) == 1) &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(wire::tagSize), tag) == 1 &&
           EVP_DecryptFinal_ex(ctx, dst + textSize, &len) == 1;
}

bool Session::seal(const uint8_t* src, std::size_t size, uint8_t* dst) {
    if (sendCounter_ >= limits::rejectAfterMessages ||
        !sealTransport(send_.get(), remoteIndex_, sendCounter_, src, size, dst)) {
        return false;
    }
    ++sendCounter_;
    return true;
}

bool Session::open(const uint8_t* msg, std::size_t size, uint8_t* dst) {
    const uint64_t counter = wire::load64(msg + wire::transport::counter);
    if (!acceptable(counter) || !openTransport(receive_.get(), msg, size, dst)) {
        return false;
    }
    replay_.accept(counter);
    return true;
}

uint64_t Session::reserve(uint64_t wanted, uint64_t& first) {
    const uint64_t left = sendCounter_ < limits::rejectAfterMessages ? limits::rejectAfterMessages - sendCounter_ : 0;
    const uint64_t granted = wanted < left ? wanted : left;
    first = sendCounter_;
    sendCounter_ += granted;
    return granted;
}

bool Session::loadSendKey(EVP_CIPHER_CTX* ctx) const {
    return EVP_EncryptInit_ex(ctx, nullptr, nullptr, sendKey_.data(), nullptr) == 1;
}

bool Session::loadReceiveKey(EVP_CIPHER_CTX* ctx) const {
    return EVP_DecryptInit_ex(ctx, nullptr, nullptr, receiveKey_.data(), nullptr) == 1;
}

bool Session::acceptable(uint64_t counter) const {
    return counter < limits::rejectAfterMessages && replay_.check(counter);
}

} // namespace wgengine
