/*
 * Tests the saved-password encryption in UserProfiles: installing key material with
 * setGlobalPassword, the format of encrypt output, and how decrypt handles damaged or foreign
 * text. The format is cross-checked in both directions against the openssl command-line tool. The
 * key material is global, so each test installs its own before encrypting or decrypting.
 */
#include "LogCapture.h"
#include "UserProfiles.h"

#include <QCryptographicHash>
#include <QProcess>
#include <gtest/gtest.h>

using tavro::test::LogCapture;

namespace {

QByteArray material(char fill) {
    return QByteArray(32, fill);
}

std::string base64(const QByteArray& bytes) {
    return bytes.toBase64().toStdString();
}

// OpenSSL's command-line tool, independent of the code under test: AES-256-CBC with the SHA-256 digest of the
// key material as key.
QByteArray runOpenssl(bool decrypting, const QByteArray& keyMaterial, const QByteArray& iv, const QByteArray& input) {
    // The raw key and IV are passed as hex, so openssl derives nothing itself; its default PKCS#7
    // padding applies.
    QProcess openssl;
    openssl.start("openssl",
                  {"enc", decrypting ? "-d" : "-e", "-aes-256-cbc", "-K",
                   QCryptographicHash::hash(keyMaterial, QCryptographicHash::Sha256).toHex(), "-iv", iv.toHex()});
    EXPECT_TRUE(openssl.waitForStarted());
    openssl.write(input);
    openssl.closeWriteChannel();
    EXPECT_TRUE(openssl.waitForFinished());
    EXPECT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
    return openssl.readAllStandardOutput();
}

TEST(SavedPassword, KeyMaterialIsInstalledOnlyFromExactly32Bytes) {
    const std::string generated = generateGlobalPassword();
    ASSERT_EQ(generated.size(), 44u);
    EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(generated)).size(), 32);
    EXPECT_TRUE(setGlobalPassword(generated));
    const std::string saved = encrypt("secret");

    LogCapture capture("UserProfiles");
    // 42 Base64 characters decode to floor(42 * 6 / 8) = 31 bytes, which is refused just like 48
    // bytes.
    EXPECT_FALSE(setGlobalPassword(generated.substr(0, 42)));
    EXPECT_FALSE(setGlobalPassword(base64(QByteArray(48, 'x'))));
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"newGlobalPassword.size() != sizeof(globalPassword) 31",
                                                         "newGlobalPassword.size() != sizeof(globalPassword) 48"}));
    // The refused texts changed nothing.
    EXPECT_EQ(decrypt(saved), "secret");

    // Base64 is read leniently: characters outside the alphabet are skipped.
    const std::string spaced = generated.substr(0, 20) + " \n" + generated.substr(20);
    // Whitespace is skipped, so the same 32 bytes are installed again and the earlier text still
    // decrypts.
    EXPECT_TRUE(setGlobalPassword(spaced));
    EXPECT_EQ(decrypt(saved), "secret");
}

TEST(SavedPassword, FormatIsReadByAnIndependentImplementation) {
    const QByteArray keyMaterial = material('\x5a');
    ASSERT_TRUE(setGlobalPassword(base64(keyMaterial)));
    struct Row {
        std::string password;
        std::size_t savedLength;
    };
    // The saved text is a 16-byte IV plus the ciphertext padded to 16-byte blocks, all in Base64.
    // For example, 1 byte gives 16 + 16 = 32 bytes, which is 44 characters; 16 bytes gives 16 + 32
    // = 48 bytes, which is 64 characters. The Cyrillic text is 25 UTF-8 bytes, so it also lands at
    // 64.
    for (const Row& row : {Row{"a", 44}, Row{std::string(15, 'p'), 44}, Row{std::string(16, 'p'), 64},
                           Row{std::string(31, 'q'), 64}, Row{"пароль пароль", 64}}) {
        const std::string saved = encrypt(row.password);
        EXPECT_EQ(saved.size(), row.savedLength) << row.password;
        const QByteArray bytes =
            QByteArray::fromBase64(QByteArray::fromStdString(saved), QByteArray::AbortOnBase64DecodingErrors);
        // The first 16 bytes are the IV, and the rest is what openssl decrypts.
        ASSERT_GE(bytes.size(), 32);
        EXPECT_EQ(runOpenssl(true, keyMaterial, bytes.left(16), bytes.mid(16)).toStdString(), row.password);
        EXPECT_EQ(decrypt(saved), row.password);
        // A fresh IV each time.
        EXPECT_NE(encrypt(row.password), saved);
    }

    // And the other way round: what the tool wrote decrypts here.
    const QByteArray iv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
    // A fixed IV is prepended by hand to the tool's ciphertext to form the saved text.
    const QByteArray cipherText = runOpenssl(false, keyMaterial, iv, "from the tool");
    EXPECT_EQ(decrypt(base64(iv + cipherText)), "from the tool");
}

TEST(SavedPassword, DamagedOrForeignTextsDecryptToNothing) {
    const QByteArray keyA = material('\x01');
    const QByteArray iv = QByteArray::fromHex("0f0e0d0c0b0a09080706050403020100");
    // 16 bytes of plaintext gain a full padding block, giving 32 bytes of ciphertext after the
    // 16-byte IV.
    const QByteArray underA = iv + runOpenssl(false, keyA, iv, "sixteen bytes!!!"); // 48 bytes
    ASSERT_EQ(underA.size(), 48);

    struct Row {
        const char* what;
        QByteArray key;
        std::string saved;
        std::string log;
    };
    // 31 bytes is below the 32-byte minimum of IV plus one block. 47 bytes passes that size check
    // but fails decryption. The "!!!!" text decodes to nothing at all.
    const std::vector<Row> rows{
        {"empty", keyA, "", "Incorrect encrypted data size = 0"},
        {"shorter than IV and one block", keyA, base64(underA.left(31)), "Incorrect encrypted data size = 31"},
        {"ciphertext not whole blocks", keyA, base64(underA.left(47)), "decryptAES failed"},
        {"other key material", material('\x02'), base64(underA), "decryptAES failed"},
        {"garbage", keyA, "!!!!", "Incorrect encrypted data size = 0"},
    };
    for (const Row& row : rows) {
        ASSERT_TRUE(setGlobalPassword(base64(row.key)));
        LogCapture capture("UserProfiles");
        EXPECT_EQ(decrypt(row.saved), "") << row.what;
        EXPECT_EQ(capture.texts(), std::vector<std::string>{row.log}) << row.what;
    }
    ASSERT_TRUE(setGlobalPassword(base64(keyA)));
    EXPECT_EQ(decrypt(base64(underA)), "sixteen bytes!!!");

    // Other key material now and then gets through the padding check with random bytes: never a password.
    int foreignReadable = 0;
    // Each pass installs different 32-byte material taken from a SHA-256 digest, and the pass
    // counts any non-empty result.
    for (int i = 0; i < 2048; ++i) {
        ASSERT_TRUE(
            setGlobalPassword(base64(QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha256))));
        foreignReadable += decrypt(base64(underA)).empty() ? 0 : 1;
    }
    EXPECT_EQ(foreignReadable, 0) << "of 2048 other keys";

    LogCapture capture("UserProfiles");
    // Empty plaintext is refused with a log line instead of being encrypted.
    EXPECT_EQ(encrypt(""), "");
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"Plain text is empty"});
}

} // namespace
