/*
 * Keeps at most eight idle cipher contexts in atomic slots, so batches on several threads can
 * share them without a lock.
 */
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
        if (TransportCipher* ctx = slot.exchange(nullptr)) {
            return CipherCtx(ctx);
        }
    }
    return TransportCipher::create();
}

void CipherPool::give(CipherCtx ctx) {
    for (auto& slot : idle_) {
        TransportCipher* expected = nullptr;
        // Only an empty slot is filled. When every slot is taken, ctx is freed on return.
        if (slot.compare_exchange_strong(expected, ctx.get())) {
            ctx.release();
            return;
        }
    }
}

} // namespace wgengine
