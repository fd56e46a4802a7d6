#include "ErrorText.h"
#include "OpensslCli.h"
#include "X509cert/X509Certificate.h"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace certs_test;
using KeyType = X509Certificate::KeyType;

namespace {

std::filesystem::path fixture(const std::string& name) {
    const char* source = std::getenv("TAVRO_SOURCE_DIR");
    return std::filesystem::path(source != nullptr ? source : ".") / "tests" / "certs" / "data" / name;
}

const std::vector<unsigned char> challenge = {'t', 'a', 'v', 'r', 'o', 0, 1, 2, 0xFE, 0xFF, '\n', 'x'};

void writePublicKey(const WorkDir& dir, const X509Certificate& key) {
    dir.write("key.pem", key.getPrivateKeyPem());
    dir.run({"pkey", "-in", "key.pem", "-pubout", "-out", "pub.pem"});
}

TEST(X509Sign, EcAndEd25519SignaturesVerifyWithOpenssl) {
    const WorkDir dir;
    dir.write("data.bin", challenge);

    const X509Certificate ec(KeyType::EC);
    writePublicKey(dir, ec);
    dir.write("sig.bin", ec.sign(challenge));
    EXPECT_TRUE(contains(dir.run({"dgst", "-sha256", "-verify", "pub.pem", "-signature", "sig.bin", "data.bin"}).out,
                         "Verified OK"));

    const X509Certificate ed(KeyType::Ed25519);
    writePublicKey(dir, ed);
    const auto signature = ed.sign(challenge);
    EXPECT_EQ(signature.size(), 64U);
    dir.write("sig.bin", signature);
    EXPECT_TRUE(contains(dir.run({"pkeyutl", "-verify", "-pubin", "-inkey", "pub.pem", "-rawin", "-in", "data.bin",
                                  "-sigfile", "sig.bin"})
                             .out,
                         "Signature Verified Successfully"));
}

// RSA keys come only from PEM (an external certificate or an older file); they sign with PSS, and the digest,
// MGF1 digest and salt length all follow the key size.
TEST(X509Sign, RsaSignsWithPssAndADigestThatGrowsWithTheKey) {
    const WorkDir dir;
    dir.write("data.bin", challenge);
    struct Case {
        int bits;
        std::string digest; // empty: refused
        int saltLength;
    };
    const std::vector<Case> cases = {
        {1024, "", 0}, {2048, "sha256", 32}, {3072, "sha384", 48}, {4095, "sha384", 48}, {4096, "sha512", 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        const auto key = X509Certificate::loadFromPath(fixture("rsa" + std::to_string(c.bits) + ".pem"));
        if (c.digest.empty()) {
            EXPECT_EQ(errorOf([&] { key.sign(challenge); }),
                      "Insecure RSA key size: 1024 bits. Minimum 2048 bits required");
            continue;
        }
        writePublicKey(dir, key);
        dir.write("sig.bin", key.sign(challenge));
        const auto result =
            dir.run({"dgst", QString::fromStdString("-" + c.digest), "-verify", "pub.pem", "-sigopt",
                     "rsa_padding_mode:pss", "-sigopt", QString("rsa_pss_saltlen:%1").arg(c.saltLength), "-sigopt",
                     QString::fromStdString("rsa_mgf1_md:" + c.digest), "-signature", "sig.bin", "data.bin"});
        EXPECT_TRUE(contains(result.out, "Verified OK")) << result.out;
        EXPECT_EQ(errorOf([&] { key.createCSRRequest("CN=rsa"); }), "Unsupported key type for signing CSR");
    }
}

TEST(X509Sign, MovedFromObjectHasNoKey) {
    X509Certificate source("CN=a", 1, KeyType::EC);
    const X509Certificate target(std::move(source));
    EXPECT_FALSE(target.sign(challenge).empty());
    // NOLINTBEGIN(bugprone-use-after-move): the moved-from state is what is tested.
    EXPECT_EQ(errorOf([&] { source.sign(challenge); }), "Cannot sign: private key is not available");
    EXPECT_EQ(errorOf([&] { source.createCSRRequest("CN=a"); }),
              "Certificate doesn't have a private key (needed to sign CSR)");
    EXPECT_EQ(errorOf([&] { source.processCAResponse(target.getCertPem(), true); }),
              "Certificate doesn't have a private key");
    EXPECT_EQ(source.getCertPem(), "");
    // NOLINTEND(bugprone-use-after-move)
}

} // namespace
