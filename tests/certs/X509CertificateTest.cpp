#include "X509cert/X509Certificate.h"
#include "ErrorText.h"
#include "OpensslCli.h"
#include "X509cert/CertificateHelpers.h"

#include <gtest/gtest.h>
#include <memory>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <regex>
#include <set>

using namespace certs_test;
using KeyType = X509Certificate::KeyType;

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr parseDer(const std::vector<unsigned char>& der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
}

std::string subjectByOpenssl(const WorkDir& dir, const std::string& certPem) {
    dir.write("subject.pem", certPem);
    std::string out = dir.run({"x509", "-in", "subject.pem", "-noout", "-subject", "-nameopt", "RFC2253"}).out;
    EXPECT_TRUE(startsWith(out, "subject="));
    out.erase(0, std::string("subject=").size());
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

TEST(X509Keys, NewKeysAreUnencryptedPkcs8OfTheRequestedType) {
    const WorkDir dir;
    for (const auto& [type, opensslText] :
         {std::pair{KeyType::EC, "ASN1 OID: prime256v1"}, std::pair{KeyType::Ed25519, "ED25519 Private-Key"}}) {
        const X509Certificate key(type);
        const std::string pem = key.getPrivateKeyPem();
        EXPECT_TRUE(startsWith(pem, "-----BEGIN PRIVATE KEY-----\n")) << pem;
        dir.write("key.pem", pem);
        EXPECT_TRUE(contains(dir.run({"pkey", "-in", "key.pem", "-noout", "-text"}).out, opensslText));
        EXPECT_EQ(key.getCertPem(), "");
        EXPECT_EQ(key.getDnString(), "");
        EXPECT_TRUE(key.getCertDer().empty());
        EXPECT_NO_THROW(key.validateCertificateExpiry());
    }
    EXPECT_EQ(errorOf([] { X509Certificate(static_cast<KeyType>(2)); }),
              "Key pair generation: unsupported key type (2)");
    EXPECT_EQ(errorOf([] { X509Certificate("CN=a", 1, static_cast<KeyType>(2)); }),
              "Key pair generation: unsupported key type (2)");
}

TEST(X509SelfSigned, OpensslReadsWhatWeWrite) {
    const WorkDir dir;
    for (const auto& [type, algorithm] :
         {std::pair{KeyType::EC, "ecdsa-with-SHA256"}, std::pair{KeyType::Ed25519, "ED25519"}}) {
        SCOPED_TRACE(algorithm);
        const X509Certificate cert("CN=a,O=b", 1, type);
        dir.write("cert.pem", cert.getCertPem());
        const std::string text = dir.run({"x509", "-in", "cert.pem", "-noout", "-text"}).out;
        EXPECT_TRUE(contains(text, "Version: 3 (0x2)")) << text;
        EXPECT_TRUE(contains(text, "Subject: CN = a, O = b")) << text;
        EXPECT_TRUE(contains(text, "Issuer: CN = a, O = b")) << text;
        EXPECT_TRUE(contains(text, std::string("Signature Algorithm: ") + algorithm)) << text;
        EXPECT_FALSE(contains(text, "X509v3 extensions")) << text;
        // The self-signature holds.
        EXPECT_TRUE(contains(dir.run({"verify", "-check_ss_sig", "-CAfile", "cert.pem", "cert.pem"}).out, "OK"));

        dir.run({"x509", "-in", "cert.pem", "-outform", "DER", "-out", "cert.der"});
        const std::string der = dir.read("cert.der");
        const auto ours = cert.getCertDer();
        EXPECT_EQ(std::string(ours.begin(), ours.end()), der);

        EXPECT_EQ(cert.getDnString(), "O=b,CN=a");
        const X509Ptr parsed = parseDer(ours);
        ASSERT_NE(parsed, nullptr);
        int days = -1;
        int seconds = -1;
        ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(parsed.get()), X509_get0_notAfter(parsed.get())),
                  1);
        EXPECT_EQ(days * 86400 + seconds, 86400);
        EXPECT_NO_THROW(cert.validateCertificateExpiry());
    }
}

TEST(X509SelfSigned, RefusesBadArgumentsAndLeavesNoOpensslError) {
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[] { X509Certificate("CN=a", 0, KeyType::EC); },
         "Failed to create certificate, expiresAfter must be greater than 0"},
        {[] { X509Certificate("CN=a", -3, KeyType::EC); },
         "Failed to create certificate, expiresAfter must be greater than 0"},
        {[] { X509Certificate("O=b", 1, KeyType::EC); }, "Failed to parse DN 'O=b': CN is missing"},
        {[] { X509Certificate("CN=a", 1LL << 60, KeyType::EC); },
         "Error in setNotAfter, at X509_time_adj SSL Error Code"},
        {[] { X509Certificate("CN=a,nosuchtype=b", 1, KeyType::EC); },
         "Error in setDnString, at X509_NAME_add_entry_by_txt(nosuchtype, b) SSL Error Code = 0x"},
        // A common name has at most 64 characters; OpenSSL enforces it.
        {[] { X509Certificate("CN=" + std::string(65, 'x'), 1, KeyType::EC); },
         "Error in setDnString, at X509_NAME_add_entry_by_txt(CN, " + std::string(65, 'x') + ") SSL Error Code"},
    };
    for (const auto& [call, expected] : cases) {
        const std::string error = errorOf(call);
        EXPECT_TRUE(startsWith(error, expected)) << error;
        EXPECT_EQ(ERR_peek_error(), 0UL) << error;
    }
}

TEST(X509SelfSigned, NulByteEndsTheNameValue) {
    const X509Certificate cert("CN=ab\\00cd", 1, KeyType::EC);
    EXPECT_EQ(cert.getDnString(), "CN=ab");
}

// Every serial number must encode as a minimal positive DER INTEGER of 20 bytes, or OpenSSL refuses to parse
// the certificate back; a random first byte of zero did exactly that once in 512 certificates.
TEST(X509SelfSigned, TwoThousandCertificatesAllReparse) {
    std::set<std::string> serials;
    for (int i = 0; i < 2000; ++i) {
        const X509Certificate cert("CN=TavroAgent", 1, KeyType::EC);
        const auto der = cert.getCertDer();
        const X509Ptr parsed = parseDer(der);
        ASSERT_NE(parsed, nullptr) << "certificate " << i << " does not parse";
        const ASN1_INTEGER* serial = X509_get0_serialNumber(parsed.get());
        ASSERT_EQ(ASN1_STRING_length(serial), 20);
        const unsigned char first = ASN1_STRING_get0_data(serial)[0];
        ASSERT_GE(first, 0x01);
        ASSERT_LE(first, 0x7F);
        serials.insert(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)), 20));
    }
    EXPECT_EQ(serials.size(), 2000U);
}

// openssl prints our subjects in RFC 2253 form exactly as getDnString does, and parseDN reads that text back
// into the pairs we started from (in reverse order).
TEST(X509SelfSigned, SubjectsPrintedByOpensslParseBack) {
    const WorkDir dir;
    const std::vector<CertificateHelpers::DnList> lists = {
        {{"CN", "a+b"}, {"O", "x;y"}},
        {{"CN", "back\\slash, \"quoted\""}, {"OU", "#lead"}},
        {{"CN", "\xC3\xA9t\xC3\xA9 caf\xC3\xA9"}, {"L", " spaced "}},
        {{"CN", "<a=b>"}, {"O", "tab\there"}},
    };
    for (const auto& list : lists) {
        const X509Certificate cert(CertificateHelpers::serializeDN(list), 1, KeyType::EC);
        const std::string printed = subjectByOpenssl(dir, cert.getCertPem());
        EXPECT_EQ(printed, cert.getDnString());
        const auto parsed = CertificateHelpers::parseDN(printed);
        EXPECT_EQ(parsed, CertificateHelpers::DnList(list.rbegin(), list.rend())) << printed;
    }
}

TEST(X509Pem, KeyAndCertificateLoadBackInAnyOrder) {
    const WorkDir dir;
    const X509Certificate cert("CN=a", 1, KeyType::EC);
    const std::string keyPem = cert.getPrivateKeyPem();
    const std::string certPem = cert.getCertPem();

    const auto loaded = X509Certificate::loadFromPemBuffers(keyPem, certPem);
    EXPECT_EQ(loaded.getCertDer(), cert.getCertDer());
    EXPECT_EQ(loaded.getPrivateKeyPem(), keyPem);

    const auto certFirst = X509Certificate::loadFromPemBuffer(certPem + keyPem);
    EXPECT_EQ(certFirst.getCertDer(), cert.getCertDer());

    const auto keyOnly = X509Certificate::loadFromPemBuffer(keyPem);
    EXPECT_EQ(keyOnly.getCertPem(), "");
    EXPECT_EQ(keyOnly.getDnString(), "");
    EXPECT_TRUE(keyOnly.getCertDer().empty());

    // The traditional "EC PRIVATE KEY" form that openssl writes is read as well.
    dir.write("key.pem", keyPem);
    dir.run({"ec", "-in", "key.pem", "-out", "traditional.pem"});
    const std::string traditional = dir.read("traditional.pem");
    ASSERT_TRUE(contains(traditional, "BEGIN EC PRIVATE KEY"));
    EXPECT_EQ(X509Certificate::loadFromPemBuffers(traditional, certPem).getPrivateKeyPem(), keyPem);

    // A moved-from object hands over both.
    X509Certificate source = X509Certificate::loadFromPemBuffers(keyPem, certPem);
    const X509Certificate target(std::move(source));
    EXPECT_EQ(target.getCertDer(), cert.getCertDer());
}

TEST(X509Pem, KeyLoadFailuresNeverCarryKeyMaterial) {
    const WorkDir dir;
    const X509Certificate cert("CN=a", 1, KeyType::EC);
    dir.run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-aes256", "-pass",
             "pass:secret", "-out", "encrypted.pem"});
    const std::string encrypted = dir.read("encrypted.pem");
    const std::string certPem = cert.getCertPem();
    const std::string damagedPkcs8 = "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n"
                                     "-----END PRIVATE KEY-----\n";
    const std::string damagedTraditional = "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIBVpS3ecret\n"
                                           "-----END EC PRIVATE KEY-----\n";
    struct Case {
        std::string pem;
        std::string flags; // key header, key footer, cert header, cert footer
        bool hidden;
    };
    const std::vector<Case> cases = {
        {certPem, "key header: no, key footer: no, cert header: yes, cert footer: yes", false},
        {"", "key header: no, key footer: no, cert header: no, cert footer: no", false},
        {damagedPkcs8 + certPem, "key header: yes, key footer: yes, cert header: yes, cert footer: yes", true},
        {damagedTraditional, "key header: no, key footer: no, cert header: no, cert footer: no", true},
        {encrypted + certPem, "key header: no, key footer: no, cert header: yes, cert footer: yes", true},
    };
    for (const auto& c : cases) {
        const std::string error = errorOf([&] { X509Certificate::loadFromPemBuffer(c.pem); });
        SCOPED_TRACE(error);
        EXPECT_TRUE(startsWith(error, "Failed to read private key from PEM buffer: SSL Error Code = 0x"));
        const std::string tail = "Summary: size: " + std::to_string(c.pem.size()) + ", " + c.flags +
                                 "; PEM: " + (c.hidden ? std::string("hidden") : "\n" + c.pem);
        EXPECT_TRUE(error.size() >= tail.size() && error.compare(error.size() - tail.size(), tail.size(), tail) == 0);
        EXPECT_FALSE(contains(error, "MHcCAQEEIBVpS3ecret"));
        EXPECT_FALSE(contains(error, "MIGHAgEAMBMGByqGSM49"));
        EXPECT_EQ(ERR_peek_error(), 0UL);
    }
}

TEST(X509Pem, PairsAreCheckedForMatchAndValidity) {
    const TestCa ca;
    const X509Certificate mine(KeyType::EC);
    const X509Certificate other("CN=other", 1, KeyType::EC);
    EXPECT_EQ(errorOf([&] { X509Certificate::loadFromPemBuffers(mine.getPrivateKeyPem(), other.getCertPem()); }),
              "Certificate does not match private key");

    const std::string csr = mine.createCSRRequest("CN=device");
    const std::string expired = ca.sign(csr, clientExtensions, -1);
    const std::string expiredError =
        errorOf([&] { X509Certificate::loadFromPemBuffers(mine.getPrivateKeyPem(), expired); });
    const std::regex expiredText("Certificate has expired\\. Current time: [A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:"
                                 "[0-9]{2} [0-9]{4} GMT\\. Certificate valid from .+ GMT to .+ GMT");
    EXPECT_TRUE(std::regex_match(expiredError, expiredText)) << expiredError;
    const auto skipped =
        X509Certificate::loadFromPemBuffers(mine.getPrivateKeyPem(), expired, X509Certificate::Validity::Skip);
    EXPECT_EQ(skipped.getDnString(), "CN=device");
    EXPECT_THROW(skipped.validateCertificateExpiry(), std::runtime_error);

    const std::string future = ca.signNotYetValid(csr);
    const std::string futureError =
        errorOf([&] { X509Certificate::loadFromPemBuffers(mine.getPrivateKeyPem(), future); });
    EXPECT_TRUE(startsWith(futureError, "Certificate is not yet valid. Current time: ")) << futureError;
    EXPECT_TRUE(contains(futureError, ". Certificate valid from Jan  1 00:00:00 2099 GMT to Dec 31 00:00:00 2099 GMT"))
        << futureError;
}

TEST(X509Pem, LoadFromPathChecksKindAndSize) {
    const WorkDir dir;
    const X509Certificate cert("CN=file", 1, KeyType::EC);
    const std::string pem = cert.getPrivateKeyPem() + cert.getCertPem();
    const auto limit = X509Certificate::maxPemFileSize;
    ASSERT_EQ(limit, 10485760U);

    dir.write("exact.pem", pem + std::string(limit - pem.size(), '\n'));
    EXPECT_EQ(X509Certificate::loadFromPath(dir.file("exact.pem")).getDnString(), "CN=file");
    dir.write("over.pem", pem + std::string(limit + 1 - pem.size(), '\n'));
    EXPECT_EQ(errorOf([&] { X509Certificate::loadFromPath(dir.file("over.pem")); }),
              "File too large: 10485761 bytes (maximum allowed: 10485760 bytes)");
    EXPECT_EQ(errorOf([&] { X509Certificate::loadFromPath(dir.path()); }), "File expected: " + dir.path().string());
    EXPECT_EQ(errorOf([&] { X509Certificate::loadFromPath(dir.file("missing.pem")); }),
              "File expected: " + dir.file("missing.pem").string());
}

} // namespace
