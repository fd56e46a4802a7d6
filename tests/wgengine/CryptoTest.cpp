/*
 * Checks the engine's cryptographic building blocks and key handling. HChaCha20 and
 * XChaCha20-Poly1305 are compared against fixed test vectors, keys are compared with the output of
 * the `wg` command-line tool in both directions, and freshly generated keys are checked for
 * clamping. The last test feeds wg_tunnel_new malformed or unusable keys and expects a null tunnel
 * for each. Helpers turn hex text into bytes, build byte runs and capture a shell command's
 * output.
 */
#include "Crypto.h"
#include "Base64.h"
#include "HChaCha20.h"

#include "EngineHarness.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

using wgtest::Bytes;

// Reads two hex digits per byte and ignores a trailing odd digit: "0a1" gives {0x0a}. A non-hex
// pair makes std::stoi throw.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Bytes first, first+1, …, wrapping modulo 256: sequence(0x80, 32) is 0x80 through 0x9f.
Bytes sequence(uint8_t first, std::size_t count) {
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = uint8_t(first + i);
    }
    return out;
}

// Runs the command through the shell and returns its whole standard output. It returns an empty
// string when popen fails, and strips trailing CR/LF so outputs compare as one line.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return out;
    }
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) {
        out += buffer;
    }
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

// The HChaCha20 test vector of the XChaCha20 draft (draft-irtf-cfrg-xchacha, section 2.2.1).
TEST(WgCrypto, HChaCha20KnownAnswer) {
    const Bytes key = sequence(0, 32);
    const Bytes nonce = fromHex("000000090000004a0000000031415927");
    std::array<uint8_t, 32> subkey{};
    wgengine::hchacha20(key.data(), nonce.data(), subkey.data());
    EXPECT_EQ(Bytes(subkey.begin(), subkey.end()),
              fromHex("82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc"));
}

// The XChaCha20-Poly1305 test vector of the same draft (appendix A.3.1): the cookie reply's construction.
TEST(WgCrypto, XChaCha20Poly1305KnownAnswer) {
    const std::string text = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
                             "future, sunscreen would be it.";
    const Bytes plain(text.begin(), text.end());
    const Bytes ad = fromHex("50515253c0c1c2c3c4c5c6c7");
    const Bytes key = sequence(0x80, 32);
    const Bytes nonce = sequence(0x40, 24);
    const Bytes expected = fromHex("bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
                                   "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
                                   "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
                                   "21f9664c97637da9768812f615c68b13b52e"
                                   "c0875924c1c7987947deafd8780acf49");

    // The sealed form is the ciphertext followed by the 16-byte Poly1305 tag.
    Bytes sealed(plain.size() + 16);
    ASSERT_TRUE(wgengine::crypto::xaeadSeal(key.data(), nonce.data(), plain, ad, sealed.data()));
    EXPECT_EQ(sealed, expected);

    Bytes opened(plain.size());
    ASSERT_TRUE(wgengine::crypto::xaeadOpen(key.data(), nonce.data(), sealed, ad, opened.data()));
    EXPECT_EQ(opened, plain);
    // Flipping one ciphertext bit must make the open fail.
    sealed[5] ^= 1;
    EXPECT_FALSE(wgengine::crypto::xaeadOpen(key.data(), nonce.data(), sealed, ad, opened.data()));
}

// Our keys and the reference tool's must be the same keys in the same text form, in both directions.
TEST(WgCrypto, X25519KeysMatchTheWgTool) {
    const std::string toolPrivate = run("wg genkey");
    // 44 characters is base64 of 32 bytes: ceil(32 / 3) × 4 with one '=' of padding. If `wg` is
    // missing, the empty output fails here.
    ASSERT_EQ(toolPrivate.size(), 44u) << "wg genkey failed";
    wgengine::Key decoded;
    ASSERT_TRUE(wgengine::decodeKey(toolPrivate.c_str(), decoded));
    wg_x25519_key secret{};
    std::copy(decoded.bytes.begin(), decoded.bytes.end(), secret.key);
    // Decoding the tool's key and encoding it again must reproduce the tool's text exactly.
    EXPECT_EQ(wgtest::toBase64(secret), toolPrivate);
    EXPECT_EQ(wgtest::toBase64(wg_x25519_public_key(secret)), run("echo " + toolPrivate + " | wg pubkey"));

    const wgtest::KeyPair ours = wgtest::makeKeyPair();
    // The other direction: the tool derives our public key from our private key.
    EXPECT_EQ(run("echo " + ours.privateKey + " | wg pubkey"), ours.publicKey);
}

TEST(WgCrypto, NewKeysAreClampedAndDistinct) {
    const wg_x25519_key first = wg_x25519_secret_key();
    const wg_x25519_key second = wg_x25519_secret_key();
    // Two draws matching would mean the generator is not drawing fresh randomness.
    EXPECT_NE(Bytes(first.key, first.key + 32), Bytes(second.key, second.key + 32));
    for (const wg_x25519_key& k : {first, second}) {
        // X25519 clamping: the low three bits of the first byte are cleared, and in the last byte
        // the top bit is cleared and bit 6 is set.
        EXPECT_EQ(k.key[0] & 7, 0);
        EXPECT_EQ(k.key[31] & 0xc0, 0x40);
    }
}

TEST(WgCrypto, CreateRefusesUnusableKeys) {
    const wgtest::KeyPair own = wgtest::makeKeyPair();
    const wgtest::KeyPair peer = wgtest::makeKeyPair();
    const std::string zero = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    // u = 1 is a point of small order: every private key gives an all-zero shared secret with it.
    const std::string smallOrder = "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    const std::string shortKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="; // 31 bytes
    const std::string longKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 33 bytes
    const std::string withNewline = own.privateKey + "\n";
    struct Case {
        const char* what;
        const char* privateKey;
        const char* peerKey;
        const char* preshared;
    } const cases[] = {
        {"null private key", nullptr, peer.publicKey.c_str(), nullptr},
        {"null peer key", own.privateKey.c_str(), nullptr, nullptr},
        {"empty private key", "", peer.publicKey.c_str(), nullptr},
        {"private key not base64", "!!!!AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", peer.publicKey.c_str(), nullptr},
        {"private key of 31 bytes", shortKey.c_str(), peer.publicKey.c_str(), nullptr},
        {"peer key of 33 bytes", own.privateKey.c_str(), longKey.c_str(), nullptr},
        {"private key with a trailing newline", withNewline.c_str(), peer.publicKey.c_str(), nullptr},
        {"all-zero private key", zero.c_str(), peer.publicKey.c_str(), nullptr},
        {"all-zero peer key", own.privateKey.c_str(), zero.c_str(), nullptr},
        {"small-order peer key", own.privateKey.c_str(), smallOrder.c_str(), nullptr},
        {"malformed preshared key", own.privateKey.c_str(), peer.publicKey.c_str(), "short="},
    };
    // Every case must be refused with a null tunnel; each case changes one input and keeps the
    // others valid.
    for (const Case& c : cases) {
        wg_tunnel* tunnel = wg_tunnel_new(c.privateKey, c.peerKey, c.preshared, 30, 0);
        EXPECT_EQ(tunnel, nullptr) << c.what;
        wg_tunnel_free(tunnel);
    }
    // Three preshared arguments must be accepted: null, an empty string and a well-formed 32-byte
    // key (the peer's public key reused).
    for (const char* preshared : {static_cast<const char*>(nullptr), "", peer.publicKey.c_str()}) {
        wg_tunnel* tunnel = wg_tunnel_new(own.privateKey.c_str(), peer.publicKey.c_str(), preshared, 30, 0);
        EXPECT_NE(tunnel, nullptr) << (preshared ? preshared : "no preshared key");
        wg_tunnel_free(tunnel);
    }
}

} // namespace
