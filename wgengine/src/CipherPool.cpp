#include "CipherPool.h"

namespace wgengine {

CipherPool::~CipherPool() {
    clear();
}

void CipherPool::clear() {
    for (auto& slot : idle_) {
        CipherCtx(slot.exchange(nullptr));
    }
}

CipherCtx CipherPool::take() {
    for (auto& slot : idle_) {
        if (EVP_CIPHER_CTX* ctx = slot.exchange(nullptr)) {
            return CipherCtx(ctx);
        }
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1) {
        return nullptr;
    }
    return ctx;
}

void CipherPool::give(CipherCtx ctx) {
    for (auto& slot : idle_) {
        EVP_CIPHER_CTX* expected = nullptr;
        if (slot.compare_exchange_strong(expected, ctx.get())) {
            ctx.release();
            return;
        }
    }
}

} // namespace wgengine
