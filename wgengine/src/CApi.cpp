// The C entry points: no exception may cross them.
#include "Base64.h"
#include "Crypto.h"
#include "Tunnel.h"

#include "wgengine/wgengine.h"

#include <cstdlib>
#include <cstring>

// Owns the engine instance behind the opaque C handle, and wg_tunnel_free destroys both.
struct wg_tunnel {
    std::unique_ptr<wgengine::Tunnel> impl;
};

namespace {

wireguard_result failed() {
    return {WIREGUARD_ERROR, 0};
}

// A batch that cannot be worked on refuses every item, as the single calls would.
void refuseAll(wg_batch_item* items, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        items[i].result = failed();
    }
}

// A batch call never throws into C: without a tunnel, or when the engine fails, every item is refused.
template <typename Process> void runBatch(wg_tunnel* tunnel, wg_batch_item* items, uint32_t count, Process process) {
    // Without items there is nowhere to report results, so the call returns without touching
    // anything.
    if (!items) {
        return;
    }
    try {
        if (!tunnel) {
            refuseAll(items, count);
            return;
        }
        process(*tunnel->impl);
    } catch (...) {
        // Items the engine had already finished are overwritten too, so a failed batch reports no
        // partial results.
        refuseAll(items, count);
    }
}

} // namespace

extern "C" {

wg_tunnel* wg_tunnel_new(const char* static_private_b64, const char* peer_public_b64, const char* preshared_b64_or_null,
                         uint16_t keep_alive_s, uint32_t index) {
    try {
        auto impl =
            wgengine::Tunnel::create(static_private_b64, peer_public_b64, preshared_b64_or_null, keep_alive_s, index);
        // A null from Tunnel::create is passed straight through as the C failure value.
        return impl ? new wg_tunnel{std::move(impl)} : nullptr;
    } catch (...) {
        return nullptr;
    }
}

void wg_tunnel_free(wg_tunnel* tunnel) {
    delete tunnel;
}

wireguard_result wg_encapsulate(wg_tunnel* tunnel, const uint8_t* src, uint32_t src_size, uint8_t* dst,
                                uint32_t dst_size) {
    try {
        // The single-packet entry points all follow this pattern. A null handle or an exception
        // becomes WIREGUARD_ERROR with size 0, which matches the header's rule that an error has
        // nothing to send.
        return tunnel ? tunnel->impl->encapsulate(src, src_size, dst, dst_size) : failed();
    } catch (...) {
        return failed();
    }
}

wireguard_result wg_decapsulate(wg_tunnel* tunnel, const uint8_t* src, uint32_t src_size, uint8_t* dst,
                                uint32_t dst_size) {
    try {
        return tunnel ? tunnel->impl->decapsulate(src, src_size, dst, dst_size) : failed();
    } catch (...) {
        return failed();
    }
}

void wg_encapsulate_batch(wg_tunnel* tunnel, wg_batch_item* items, uint32_t count) {
    runBatch(tunnel, items, count, [&](auto& engine) { engine.encapsulateBatch(items, count); });
}

void wg_decapsulate_batch(wg_tunnel* tunnel, wg_batch_item* items, uint32_t count) {
    runBatch(tunnel, items, count, [&](auto& engine) { engine.decapsulateBatch(items, count); });
}

wireguard_result wg_tick(wg_tunnel* tunnel, uint8_t* dst, uint32_t dst_size) {
    try {
        return tunnel ? tunnel->impl->tick(dst, dst_size) : failed();
    } catch (...) {
        return failed();
    }
}

wireguard_result wg_force_handshake(wg_tunnel* tunnel, uint8_t* dst, uint32_t dst_size) {
    try {
        return tunnel ? tunnel->impl->forceHandshake(dst, dst_size) : failed();
    } catch (...) {
        return failed();
    }
}

wg_stats_record wg_tunnel_stats(wg_tunnel* tunnel) {
    // With no instance, the record reports -1 in the two fields that use -1 for unknown, and zero
    // in the counters.
    if (!tunnel) {
        wg_stats_record none{};
        none.time_since_last_handshake = -1;
        none.estimated_rtt = -1;
        return none;
    }
    return tunnel->impl->stats();
}

void wg_tunnel_set_clock(wg_tunnel* tunnel, uint64_t (*now_ns)(void* ctx), void* ctx) {
    if (tunnel) {
        tunnel->impl->setClock(now_ns, ctx);
    }
}

wg_x25519_key wg_x25519_secret_key(void) {
    wgengine::Key secret;
    uint8_t publicKey[32];
    wg_x25519_key out{};
    // The public half generated alongside is thrown away. On failure the result stays all zero,
    // which wg_tunnel_new refuses.
    if (wgengine::crypto::x25519Generate(secret, publicKey)) {
        std::memcpy(out.key, secret.data(), sizeof out.key);
    }
    return out;
}

wg_x25519_key wg_x25519_public_key(wg_x25519_key secret) {
    wgengine::Key key;
    std::memcpy(key.data(), secret.key, sizeof secret.key);
    // The parameter is a by-value copy of a private key, so it is wiped once it has been copied
    // into `key`.
    OPENSSL_cleanse(secret.key, sizeof secret.key);
    wg_x25519_key out{};
    // The explicit zeroing gives the all-zero failure value, whatever x25519Public left in out.
    if (!wgengine::crypto::x25519Public(key, out.key)) {
        std::memset(out.key, 0, sizeof out.key);
    }
    return out;
}

const char* wg_x25519_key_to_base64(wg_x25519_key key) {
    try {
        // The key may be a private one: wipe every copy but the one handed out.
        std::string text = wgengine::encodeKey(key.key);
        OPENSSL_cleanse(key.key, sizeof key.key);
        // The text is allocated with malloc so that wg_string_free, which wipes it and releases it
        // with free, can take it back. The size + 1 includes the terminating NUL.
        char* out = static_cast<char*>(std::malloc(text.size() + 1));
        if (out) {
            std::memcpy(out, text.c_str(), text.size() + 1);
        }
        // The std::string copy is wiped before it is destroyed. A null from malloc is returned as
        // the allocation failure.
        OPENSSL_cleanse(text.data(), text.size());
        return out;
    } catch (...) {
        return nullptr;
    }
}

void wg_string_free(const char* text) {
    if (text) {
        // The text may be a private key.
        OPENSSL_cleanse(const_cast<char*>(text), std::strlen(text));
        std::free(const_cast<char*>(text));
    }
}

} // extern "C"
