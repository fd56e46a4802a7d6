#pragma once

#include "Session.h"

#include <array>
#include <atomic>

namespace wgengine {

// Transport cipher contexts for batches, which seal and open outside the instance's lock: each batch takes its
// own and loads the keys it needs. Taking and giving back never block; contexts beyond the few kept are freed.
class CipherPool {
public:
    CipherPool() = default;
    ~CipherPool();
    CipherPool(const CipherPool&) = delete;
    CipherPool& operator=(const CipherPool&) = delete;

    // A context set up for the transport cipher, keys not loaded; null when OpenSSL fails.
    CipherCtx take();
    void give(CipherCtx ctx);
    // Frees the idle contexts, and with them the keys they last held.
    void clear();

private:
    std::array<std::atomic<TransportCipher*>, 8> idle_{};
};

} // namespace wgengine
