/*
 * Keeps one process-wide 32-byte key material and turns passwords into saved texts and back. The
 * AES-256-CBC key is derived from that material on every call, and a fresh random IV is stored in
 * front of each ciphertext. The material must be installed first, either by generating it or from
 * its base64 text, and every later encrypt and decrypt depends on the material installed at that
 * moment.
 */
#include "UserProfiles.h"

#include "Exception.h"
#include "Logger.h"
#include "UserProfilesLogger.h"

#include <QByteArray>
#include <QString>
#include <array>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <optional>

TAVRO_UNIT_LOGGER(logger);

spdlog::logger& userProfilesLogger() {
    return *logger;
}

namespace {

// AES block and IV length in bytes.
constexpr std::size_t ivSize = 16;

// The process's key material; all zero until installed.
std::array<unsigned char, 32> globalPassword{};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// EVP_BytesToKey with SHA-256, no salt and one round: the SHA-256 digest of the key material.
bool deriveKey(std::array<unsigned char, 32>& key) {
    // EVP_BytesToKey also derives an IV, which is thrown away because each saved text carries its
    // own.
    std::array<unsigned char, ivSize> unusedIv{};
    return EVP_BytesToKey(EVP_aes_256_cbc(), EVP_sha256(), nullptr, globalPassword.data(),
                          static_cast<int>(globalPassword.size()), 1, key.data(), unusedIv.data()) == 32;
}

// One whole AES-256-CBC pass with the padding OpenSSL applies by default; nullopt when key
// derivation, context setup or any cipher step fails.
std::optional<QByteArray> runCipher(bool encrypting, const unsigned char* iv, const QByteArray& input) {
    std::array<unsigned char, 32> key{};
    if (!deriveKey(key)) {
        return std::nullopt;
    }
    const CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context ||
        EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypting ? 1 : 0) != 1) {
        return std::nullopt;
    }
    // One block of extra room holds the padding that the final step adds when encrypting.
    QByteArray output(input.size() + EVP_MAX_BLOCK_LENGTH, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(output.data());
    int written = 0;
    int last = 0;
    if (EVP_CipherUpdate(context.get(), out, &written, reinterpret_cast<const unsigned char*>(input.constData()),
                         static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(context.get(), out + written, &last) != 1) {
        return std::nullopt;
    }
    output.resize(written + last);
    return output;
}

} // namespace

// The new material replaces any installed material before its text is returned, so texts saved
// under the old material no longer decrypt.
std::string generateGlobalPassword() {
    if (RAND_bytes(globalPassword.data(), static_cast<int>(globalPassword.size())) != 1) {
        throw tavro::Exception("RAND_bytes. {}", OsslErrorCode());
    }
    const QByteArray raw(reinterpret_cast<const char*>(globalPassword.data()),
                         static_cast<qsizetype>(globalPassword.size()));
    return raw.toBase64().toStdString();
}

bool setGlobalPassword(std::string_view base64Text) {
    const QByteArray decoded =
        QByteArray::fromBase64(QByteArray(base64Text.data(), static_cast<qsizetype>(base64Text.size())));
    if (static_cast<std::size_t>(decoded.size()) != globalPassword.size()) {
        logger->debug("newGlobalPassword.size() != sizeof(globalPassword) {}", decoded.size());
        return false;
    }
    // The material changes only after the size check, so a rejected text leaves the installed
    // material untouched.
    std::copy(decoded.begin(), decoded.end(), globalPassword.begin());
    return true;
}

std::string encrypt(const std::string& password) {
    if (password.empty()) {
        logger->debug("Plain text is empty");
        return {};
    }
    // A fresh IV on each call makes the same password give a different saved text each time.
    std::array<unsigned char, ivSize> iv{};
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
        throw tavro::Exception("RAND_bytes. {}", OsslErrorCode());
    }
    const auto cipherText =
        runCipher(true, iv.data(), QByteArray(password.data(), static_cast<qsizetype>(password.size())));
    if (!cipherText) {
        // Empties OpenSSL's thread error queue, so a later error report does not pick up this
        // failure.
        ERR_clear_error();
        logger->debug("encryptAES failed");
        return {};
    }
    // The layout is IV then ciphertext, so a 3-byte password gives 16 + 16 bytes and 44 base64
    // characters.
    QByteArray saved(reinterpret_cast<const char*>(iv.data()), static_cast<qsizetype>(iv.size()));
    saved.append(*cipherText);
    return saved.toBase64().toStdString();
}

std::string decrypt(std::string_view saved) {
    const QByteArray decoded = QByteArray::fromBase64(QByteArray(saved.data(), static_cast<qsizetype>(saved.size())));
    // Anything shorter than an IV plus one cipher block (32 bytes) cannot be a saved text.
    if (decoded.size() < static_cast<qsizetype>(2 * ivSize)) {
        logger->debug("Incorrect encrypted data size = {}", decoded.size());
        return {};
    }
    // The first 16 decoded bytes are the IV and the rest is the ciphertext.
    const auto plain =
        runCipher(false, reinterpret_cast<const unsigned char*>(decoded.constData()), decoded.mid(ivSize));
    if (!plain) {
        ERR_clear_error();
        logger->debug("decryptAES failed");
        return {};
    }
    // Other key material passes the padding check about once in 256 texts and gives random bytes; a password is
    // saved as UTF-8 text, and taking such bytes as the password would replace the saved one at the next save.
    const QString text = QString::fromUtf8(*plain);
    if (text.toUtf8() != *plain) {
        logger->debug("decryptAES failed");
        return {};
    }
    return text.toLocal8Bit().toStdString();
}
