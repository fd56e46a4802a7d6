/*
 * Tests X509Certificate's certificate requests and its handling of a CA's answer, checking the
 * results with the openssl command-line tool run in a work directory. A refused answer must leave
 * the held certificate and OpenSSL's error queue unchanged. An accepted one replaces the
 * certificate, even when it has expired.
 */
#include "ErrorText.h"
#include "LogCapture.h"
#include "OpensslCli.h"
#include "X509cert/X509Certificate.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <regex>

using namespace certs_test;
using tavro::test::LogCapture;
using KeyType = X509Certificate::KeyType;

namespace {

TEST(X509Request, OpensslVerifiesTheRequestWithItsExtensions) {
    const WorkDir dir;
    // Both key types must give requests that openssl verifies and that carry the same extensions.
    for (const KeyType type : {KeyType::EC, KeyType::Ed25519}) {
        const X509Certificate key(type);
        dir.write("request.csr", key.createCSRRequest("CN=dev-1,O=Tavro"));
        const auto result = dir.run({"req", "-in", "request.csr", "-verify", "-noout", "-text"});
        EXPECT_TRUE(contains(result.err + result.out, "verify OK")) << result.err;
        const std::string& text = result.out;
        EXPECT_TRUE(contains(text, "Subject: CN = dev-1, O = Tavro")) << text;
        // The regexes allow the whitespace and line break that openssl prints between an
        // extension's name and its value.
        EXPECT_TRUE(std::regex_search(text, std::regex("X509v3 Key Usage: critical\\s+Digital Signature\\n"))) << text;
        EXPECT_TRUE(std::regex_search(
            text, std::regex("X509v3 Extended Key Usage: critical\\s+TLS Web Client Authentication\\n")))
            << text;
        // " ?" allows a trailing space after the colon.
        EXPECT_TRUE(std::regex_search(text, std::regex("X509v3 Basic Constraints: ?\\n\\s+CA:FALSE\\n"))) << text;

        // The request carries this object's public key.
        dir.write("key.pem", key.getPrivateKeyPem());
        // Comparing the PEM public keys printed from the request and from the private key shows
        // the request was made with this key.
        EXPECT_EQ(dir.run({"req", "-in", "request.csr", "-pubkey", "-noout"}).out,
                  dir.run({"pkey", "-in", "key.pem", "-pubout"}).out);
    }
    const X509Certificate key(KeyType::EC);
    // A distinguished name without CN is refused with this message.
    EXPECT_EQ(errorOf([&] { key.createCSRRequest("O=x"); }), "Failed to parse DN 'O=x': CN is missing");
}

class X509CaResponse : public ::testing::Test {
protected:
    TestCa ca;
    X509Certificate agent{"CN=self", 1, KeyType::EC}; // holds a certificate that a refusal must keep
    // The request uses the agent's key but another name, so every issued certificate names
    // CN=device-42.
    std::string request = agent.createCSRRequest("CN=device-42");
};

TEST_F(X509CaResponse, RefusalsKeepThePreviousCertificate) {
    const std::string previous = agent.getCertPem();
    const std::string otherKeyRequest = X509Certificate(KeyType::EC).createCSRRequest("CN=device-42");
    const std::string otherTypeRequest = X509Certificate(KeyType::Ed25519).createCSRRequest("CN=device-42");
    // Each case pairs a CA answer with the prefix its error must start with. The prefix allows a
    // varying tail, such as the code after "0x".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {ca.sign(request, "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,digitalSignature,keyCertSign\n"
                          "extendedKeyUsage=clientAuth\n"),
         "The certificate must not contain the CA flag"},
        {ca.sign(request, "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                          "extendedKeyUsage=serverAuth\n"),
         "Invalid certificate EKU in CA response"},
        {ca.sign(request, "basicConstraints=CA:FALSE\nkeyUsage=critical,keyEncipherment\n"
                          "extendedKeyUsage=clientAuth\n"),
         "Invalid certificate KU in CA response"},
        {ca.sign(otherKeyRequest, clientExtensions), "Public key in signed certificate does not match our private key"},
        {ca.sign(otherTypeRequest, clientExtensions),
         "Public key in signed certificate does not match our private key"},
        {"no certificate here", "Failed to read signed certificate from CA response: SSL Error Code = 0x"},
    };
    for (const auto& c : cases) {
        const std::string& response = c.first;
        const std::string& expected = c.second;
        const std::string error = errorOf([&] { agent.processCAResponse(response, true); });
        EXPECT_TRUE(startsWith(error, expected)) << error;
        EXPECT_EQ(agent.getCertPem(), previous);
        // A refusal must leave OpenSSL's error queue empty, so later calls do not see stale
        // errors.
        EXPECT_EQ(ERR_peek_error(), 0UL);
    }
}

TEST_F(X509CaResponse, InstallsTheIssuedClientCertificate) {
    const std::string issued = ca.sign(request, clientExtensions);
    // A chain answer: the first certificate is the one for our key.
    agent.processCAResponse(issued + ca.certificatePem(), true);
    EXPECT_EQ(agent.getCertPem(), issued);
    EXPECT_EQ(agent.getDnString(), "CN=device-42");

    // openssl agrees that what we now hold is a client certificate under the CA.
    const WorkDir dir;
    dir.write("ca.pem", ca.certificatePem());
    dir.write("agent.pem", agent.getCertPem());
    EXPECT_TRUE(
        contains(dir.run({"verify", "-purpose", "sslclient", "-CAfile", "ca.pem", "agent.pem"}).out, "agent.pem: OK"));

    // Reloading key and certificate gives the same pair.
    const auto reloaded = X509Certificate::loadFromPemBuffers(agent.getPrivateKeyPem(), agent.getCertPem());
    // Equal DER shows the reloaded pair holds the same certificate.
    EXPECT_EQ(reloaded.getCertDer(), agent.getCertDer());
}

TEST_F(X509CaResponse, UsageChecksCanBeOffAndMissingExtensionsPass) {
    const std::string caFlagged = ca.sign(request, "basicConstraints=critical,CA:TRUE\n");
    // With the usage checks off, a certificate with the CA flag is installed.
    agent.processCAResponse(caFlagged, false);
    EXPECT_EQ(agent.getCertPem(), caFlagged);

    // Without key-usage and extended-key-usage extensions every usage counts as allowed.
    const std::string plain = ca.sign(request, "");
    agent.processCAResponse(plain, true);
    EXPECT_EQ(agent.getCertPem(), plain);
}

TEST_F(X509CaResponse, ExpiredCertificateIsInstalledWithACriticalLine) {
    const LogCapture log("X509Certificate");
    // Going by this test, the -1 gives a certificate that is already expired. It is installed
    // without an exception but logged exactly once at critical level.
    const std::string expired = ca.sign(request, clientExtensions, -1);
    EXPECT_NO_THROW(agent.processCAResponse(expired, true));
    EXPECT_EQ(agent.getCertPem(), expired);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, spdlog::level::critical);
    EXPECT_TRUE(startsWith(lines[0].text, "Problem with validity time: Certificate has expired. Current time: "))
        << lines[0].text;
}

} // namespace
