#include "Session.h"

#include "Limits.h"
#include "Wire.h"

#include <cstring>

namespace wgengine {
namespace {

void nonceFor(uint64_t counter, uint8_t nonce[12]) {
    std::memset(nonce, 0, 4);
    wire::store64(nonce + 4, counter);
}

constexpr uint8_t zeroPadding[16] = {};

} // namespace

Session::Session(uint32_t localIndex, uint32_t remoteIndex, bool initiator, uint64_t createdAt)
    : localIndex_(localIndex), remoteIndex_(remoteIndex), initiator_(initiator), createdAt_(createdAt) {}

bool Session::init(const Key& sendKey, const Key& receiveKey) {
    send_.reset(EVP_CIPHER_CTX_new());
    receive_.reset(EVP_CIPHER_CTX_new());
    return send_ && receive_ &&
           EVP_EncryptInit_ex(send_.get(), EVP_chacha20_poly1305(), nullptr, sendKey.data(), nullptr) == 1 &&
           EVP_DecryptInit_ex(receive_.get(), EVP_chacha20_poly1305(), nullptr, receiveKey.data(), nullptr) == 1;
}

std::size_t Session::sealedSize(std::size_t size) {
    return wire::transport::minSize + ((size + 15) & ~std::size_t(15));
}

bool Session::seal(const uint8_t* src, std::size_t size, uint8_t* dst) {
    if (sendCounter_ >= limits::rejectAfterMessages) {
        return false;
    }
    const std::size_t padding = ((size + 15) & ~std::size_t(15)) - size;
    uint8_t* text = dst + wire::transport::header;
    uint8_t nonce[12];
    nonceFor(sendCounter_, nonce);
    int len = 0;
    if (EVP_EncryptInit_ex(send_.get(), nullptr, nullptr, nullptr, nonce) != 1 ||
        (size && EVP_EncryptUpdate(send_.get(), text, &len, src, int(size)) != 1) ||
        (padding && EVP_EncryptUpdate(send_.get(), text + size, &len, zeroPadding, int(padding)) != 1) ||
        EVP_EncryptFinal_ex(send_.get(), text + size + padding, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(send_.get(), EVP_CTRL_AEAD_GET_TAG, int(wire::tagSize), text + size + padding) != 1) {
        return false;
    }
    wire::store32(dst, wire::typeTransport);
    wire::store32(dst + wire::transport::receiver, remoteIndex_);
    wire::store64(dst + wire::transport::counter, sendCounter_);
    ++sendCounter_;
    return true;
}

bool Session::open(const uint8_t* msg, std::size_t size, uint8_t* dst) {
    const uint64_t counter = wire::load64(msg + wire::transport::counter);
    if (counter >= limits::rejectAfterMessages || !replay_.check(counter)) {
        return false;
    }
    const std::size_t textSize = size - wire::transport::minSize;
    uint8_t tag[wire::tagSize];
    std::memcpy(tag, msg + size - wire::tagSize, wire::tagSize);
    uint8_t nonce[12];
    nonceFor(counter, nonce);
    int len = 0;
    if (EVP_DecryptInit_ex(receive_.get(), nullptr, nullptr, nullptr, nonce) != 1 ||
        (textSize && EVP_DecryptUpdate(receive_.get(), dst, &len, msg + wire::transport::header, int(textSize)) != 1) ||
        EVP_CIPHER_CTX_ctrl(receive_.get(), EVP_CTRL_AEAD_SET_TAG, int(wire::tagSize), tag) != 1 ||
        EVP_DecryptFinal_ex(receive_.get(), dst + textSize, &len) != 1) {
        return false;
    }
    replay_.accept(counter);
    return true;
}

} // namespace wgengine
