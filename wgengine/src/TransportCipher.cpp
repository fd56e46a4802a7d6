/*
 * Builds ChaCha20-Poly1305 contexts for transport messages in one of two forms. On first use,
 * provided() fetches the cipher through EVP, asks that cipher's provider for its dispatch table
 * and copies the functions into a Provided record that lives for the rest of the process. When
 * every needed function is there, create() makes direct contexts that call them; otherwise it
 * makes EVP contexts. Each context takes its key once through loadSealKey or loadOpenKey, and that
 * must happen before seal or open, which then only set the nonce and run one AEAD pass.
 */
#include "TransportCipher.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/provider.h>

#include <cstring>

namespace wgengine {
namespace {

// Sizes fixed by ChaCha20-Poly1305: a 32-byte key, a 12-byte nonce and a 16-byte Poly1305 tag. The
// name is used both for the EVP fetch and for the search of the provider's name lists.
constexpr std::size_t keySize = 32;
constexpr std::size_t nonceSize = 12;
constexpr std::size_t tagSize = 16;
constexpr char algorithm[] = "ChaCha20-Poly1305";

// The cipher's functions as its provider hands them out, with what they need to make contexts.
struct Provided {
    EVP_CIPHER* cipher = nullptr; // held for good: it keeps the provider, and so the functions, loaded
    // The provider's own context, passed to newCtx each time a cipher context is made.
    void* provCtx = nullptr;
    OSSL_FUNC_cipher_newctx_fn* newCtx = nullptr;
    OSSL_FUNC_cipher_freectx_fn* freeCtx = nullptr;
    OSSL_FUNC_cipher_encrypt_init_fn* encryptInit = nullptr;
    OSSL_FUNC_cipher_decrypt_init_fn* decryptInit = nullptr;
    OSSL_FUNC_cipher_update_fn* update = nullptr;
    OSSL_FUNC_cipher_final_fn* finish = nullptr;
    OSSL_FUNC_cipher_get_ctx_params_fn* getCtxParams = nullptr;
    OSSL_FUNC_cipher_set_ctx_params_fn* setCtxParams = nullptr;

    // The direct form calls every one of these functions; if the provider context or any function
    // is missing, every context uses the EVP form instead.
    bool complete() const {
        return provCtx && newCtx && freeCtx && encryptInit && decryptInit && update && finish && getCtxParams &&
               setCtxParams;
    }
};

// Whether the colon-separated `names` include `name`, ignoring case as OpenSSL does.
bool namesInclude(const char* names, const char* name) {
    // Each colon-separated entry is compared in full, so "CHACHA20-POLY1305:x" matches, while a
    // longer entry that only starts with the name does not. A null or empty list matches nothing.
    const std::size_t length = std::strlen(name);
    for (const char* p = names; p && *p;) {
        const char* end = std::strchr(p, ':');
        const std::size_t n = end ? std::size_t(end - p) : std::strlen(p);
        bool same = n == length;
        for (std::size_t i = 0; same && i < n; ++i) {
            // The case folding covers ASCII letters only, which is enough for algorithm names.
            const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
            same = lower(p[i]) == lower(name[i]);
        }
        if (same) {
            return true;
        }
        // The last entry has no colon after it, so p becomes null and the loop ends.
        p = end ? end + 1 : nullptr;
    }
    return false;
}

// The implementation's dispatch table ends with a zero function id. Ids the direct form never
// calls are skipped, and any needed function the table lacks stays null for complete() to catch.
void take(const OSSL_DISPATCH* dispatch, Provided& p) {
    for (; dispatch->function_id != 0; ++dispatch) {
        switch (dispatch->function_id) {
        case OSSL_FUNC_CIPHER_NEWCTX:
            p.newCtx = OSSL_FUNC_cipher_newctx(dispatch);
            break;
        case OSSL_FUNC_CIPHER_FREECTX:
            p.freeCtx = OSSL_FUNC_cipher_freectx(dispatch);
            break;
        case OSSL_FUNC_CIPHER_ENCRYPT_INIT:
            p.encryptInit = OSSL_FUNC_cipher_encrypt_init(dispatch);
            break;
        case OSSL_FUNC_CIPHER_DECRYPT_INIT:
            p.decryptInit = OSSL_FUNC_cipher_decrypt_init(dispatch);
            break;
        case OSSL_FUNC_CIPHER_UPDATE:
            p.update = OSSL_FUNC_cipher_update(dispatch);
            break;
        case OSSL_FUNC_CIPHER_FINAL:
            p.finish = OSSL_FUNC_cipher_final(dispatch);
            break;
        case OSSL_FUNC_CIPHER_GET_CTX_PARAMS:
            p.getCtxParams = OSSL_FUNC_cipher_get_ctx_params(dispatch);
            break;
        case OSSL_FUNC_CIPHER_SET_CTX_PARAMS:
            p.setCtxParams = OSSL_FUNC_cipher_set_ctx_params(dispatch);
            break;
        default:
            break;
        }
    }
}

// The provider's functions for the cipher EVP would use; null when any is missing, and then every context
// takes the EVP form.
const Provided* findProvided() {
    // The fetch uses the default library context and properties. The provider of the fetched
    // cipher is the one whose table is queried.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, algorithm, nullptr);
    const OSSL_PROVIDER* provider = cipher ? EVP_CIPHER_get0_provider(cipher) : nullptr;
    if (!provider) {
        EVP_CIPHER_free(cipher);
        return nullptr;
    }
    Provided p;
    p.cipher = cipher;
    p.provCtx = OSSL_PROVIDER_get0_provider_ctx(provider);
    int noCache = 0;
    // The provider's noCache answer is not used. The table is handed back through unquery once the
    // functions have been copied out.
    if (const OSSL_ALGORITHM* algorithms = OSSL_PROVIDER_query_operation(provider, OSSL_OP_CIPHER, &noCache)) {
        // The algorithm array ends with an entry whose names are null. The first implementation
        // whose names include the algorithm is taken.
        for (const OSSL_ALGORITHM* a = algorithms; a->algorithm_names; ++a) {
            if (namesInclude(a->algorithm_names, algorithm) && a->implementation) {
                take(a->implementation, p);
                break;
            }
        }
        OSSL_PROVIDER_unquery_operation(provider, OSSL_OP_CIPHER, algorithms);
    }
    // On failure the fetched cipher is freed, and with it the hold on the provider.
    if (!p.complete()) {
        EVP_CIPHER_free(cipher);
        return nullptr;
    }
    // Never freed: contexts may outlive any owner, and the table is small.
    return new Provided(p);
}

// C++ initialises the function-local static only once, safely across threads, so concurrent first
// calls share one lookup and later calls only read the pointer.
const Provided* provided() {
    static const Provided* const p = findProvided();
    return p;
}

// The tag as a one-entry parameter list, the cheapest form the provider reads it from or writes it to.
struct TagParam {
    // The second entry is the empty terminator. OSSL_PARAM_UNMODIFIED marks the parameter as not
    // yet written.
    OSSL_PARAM params[2];
    explicit TagParam(uint8_t* tag)
        : params{{OSSL_CIPHER_PARAM_AEAD_TAG, OSSL_PARAM_OCTET_STRING, tag, tagSize, OSSL_PARAM_UNMODIFIED},
                 {nullptr, 0, nullptr, 0, 0}} {}
};

} // namespace

CipherCtx TransportCipher::create() {
    const Provided* p = provided();
    if (!p) {
        return createEvp();
    }
    // If newCtx fails, create returns null rather than falling back to the EVP form.
    void* ctx = p->newCtx(p->provCtx);
    return ctx ? CipherCtx(new TransportCipher(ctx, nullptr)) : nullptr;
}

CipherCtx TransportCipher::createEvp() {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The cipher is bound here with no key and no nonce. Later EVP init calls pass a null cipher,
    // so they keep this one and add only the key or the nonce.
    if (!ctx || EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return CipherCtx(new TransportCipher(nullptr, ctx));
}

TransportCipher::~TransportCipher() {
    // Both forms' free wipes the key in the provider's context.
    if (direct_) {
        provided()->freeCtx(direct_);
    }
    // EVP_CIPHER_CTX_free accepts null, so the direct form also passes through here without
    // effect.
    EVP_CIPHER_CTX_free(evp_);
}

bool TransportCipher::loadSealKey(const Key& key) {
    static_assert(Key::size() == keySize);
    if (direct_) {
        // Sets only the key; no nonce and no parameters. Each seal then passes its nonce through a
        // further init whose key is null.
        return provided()->encryptInit(direct_, key.data(), keySize, nullptr, 0, nullptr) == 1;
    }
    // Same as the direct form: the key now, the nonce with each message.
    return EVP_EncryptInit_ex(evp_, nullptr, nullptr, key.data(), nullptr) == 1;
}

bool TransportCipher::loadOpenKey(const Key& key) {
    if (direct_) {
        return provided()->decryptInit(direct_, key.data(), keySize, nullptr, 0, nullptr) == 1;
    }
    return EVP_DecryptInit_ex(evp_, nullptr, nullptr, key.data(), nullptr) == 1;
}

bool TransportCipher::seal(const uint8_t nonce[12], uint8_t* text, std::size_t size, uint8_t* tag) {
    if (direct_) {
        const Provided& p = *provided();
        std::size_t written = 0;
        TagParam param(tag);
        // An init with only a nonce keeps the loaded key and restarts the AEAD state. Update
        // encrypts in place. An empty payload skips update, so only the tag is produced. Finish is
        // given no output room and none is needed here. The tag is then read into the caller's
        // buffer.
        return p.encryptInit(direct_, nullptr, 0, nonce, nonceSize, nullptr) == 1 &&
               (!size || p.update(direct_, text, &written, size, text, size) == 1) &&
               p.finish(direct_, text + size, &written, 0) == 1 && p.getCtxParams(direct_, param.params) == 1;
    }
    int len = 0;
    // Same sequence through EVP: nonce only, in-place update unless empty, final, then fetch the
    // tag.
    return EVP_EncryptInit_ex(evp_, nullptr, nullptr, nullptr, nonce) == 1 &&
           (!size || EVP_EncryptUpdate(evp_, text, &len, text, int(size)) == 1) &&
           EVP_EncryptFinal_ex(evp_, text + size, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(evp_, EVP_CTRL_AEAD_GET_TAG, int(tagSize), tag) == 1;
}

bool TransportCipher::open(const uint8_t nonce[12], const uint8_t* in, std::size_t size, uint8_t* out,
                           const uint8_t* tag) {
    // Setting the tag only reads it; the parameter interfaces just do not say so.
    uint8_t* expected = const_cast<uint8_t*>(tag);
    if (direct_) {
        const Provided& p = *provided();
        std::size_t written = 0;
        TagParam param(expected);
        // The expected tag must be set after the data and before finish, which compares it with
        // the computed tag and fails on a mismatch. `out` is already written by then, so its bytes
        // count only when this returns true.
        return p.decryptInit(direct_, nullptr, 0, nonce, nonceSize, nullptr) == 1 &&
               (!size || p.update(direct_, out, &written, size, in, size) == 1) &&
               p.setCtxParams(direct_, param.params) == 1 && p.finish(direct_, out + size, &written, 0) == 1;
    }
    int len = 0;
    // Same order through EVP: nonce, decrypt, set the tag, then final, which verifies.
    return EVP_DecryptInit_ex(evp_, nullptr, nullptr, nullptr, nonce) == 1 &&
           (!size || EVP_DecryptUpdate(evp_, out, &len, in, int(size)) == 1) &&
           EVP_CIPHER_CTX_ctrl(evp_, EVP_CTRL_AEAD_SET_TAG, int(tagSize), expected) == 1 &&
           EVP_DecryptFinal_ex(evp_, out + size, &len) == 1;
}

} // namespace wgengine
