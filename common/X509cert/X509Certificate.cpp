#include "X509cert/X509Certificate.h"

#include "Exception.h"
#include "Logger.h"
#include "X509cert/CertificateHelpers.h"

#include <array>
#include <ctime>
#include <fmt/chrono.h>
#include <fstream>
#include <iterator>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

TAVRO_UNIT_LOGGER(logger);

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using NamePtr = std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using RequestPtr = std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)>;

void freeExtensions(STACK_OF(X509_EXTENSION) * extensions) {
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}
using ExtensionsPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), decltype(&freeExtensions)>;

constexpr int minimumRsaBits = 2048;
constexpr long secondsPerDay = 86400;

// Every failure leaves the thread's OpenSSL error queue empty, so no stale entry is blamed on a later call.
// An OsslErrorCode argument has already taken its code when this runs.
template <typename... Args> [[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) {
    ERR_clear_error();
    throw tavro::Exception(format, std::forward<Args>(args)...);
}

// Keys are expected unencrypted; refusing the pass phrase keeps OpenSSL from prompting on a terminal.
int refusePassphrase(char*, int, int, void*) {
    return -1;
}

BioPtr newMemoryBio() {
    return BioPtr(BIO_new(BIO_s_mem()), BIO_free);
}

BioPtr readOnlyBio(const std::string& text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

X509Certificate::KeyPtr generateEcKey() {
    PkeyCtxPtr paramContext(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr), EVP_PKEY_CTX_free);
    if (!paramContext) {
        fail("Failed to create EC parameter context: {}", OsslErrorCode());
    }
    if (EVP_PKEY_paramgen_init(paramContext.get()) <= 0) {
        fail("Failed to initialize parameter generation: {}", OsslErrorCode());
    }
    if (EVP_PKEY_CTX_set_ec_paramgen_curve_nid(paramContext.get(), NID_X9_62_prime256v1) <= 0) {
        fail("Failed to set curve: {}", OsslErrorCode());
    }
    EVP_PKEY* rawParams = nullptr;
    if (EVP_PKEY_paramgen(paramContext.get(), &rawParams) <= 0) {
        fail("Failed to generate parameters: {}", OsslErrorCode());
    }
    const X509Certificate::KeyPtr params(rawParams, EVP_PKEY_free);
    PkeyCtxPtr keyContext(EVP_PKEY_CTX_new(params.get(), nullptr), EVP_PKEY_CTX_free);
    if (!keyContext) {
        fail("Failed to create key generation context: {}", OsslErrorCode());
    }
    if (EVP_PKEY_keygen_init(keyContext.get()) <= 0) {
        fail("Failed to initialize key generation: {}", OsslErrorCode());
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(keyContext.get(), &key) <= 0) {
        fail("Failed to generate EC key: {}", OsslErrorCode());
    }
    return X509Certificate::KeyPtr(key, EVP_PKEY_free);
}

X509Certificate::KeyPtr generateEd25519Key() {
    PkeyCtxPtr context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    if (!context) {
        fail("Failed to create Ed25519 context: {}", OsslErrorCode());
    }
    if (EVP_PKEY_keygen_init(context.get()) <= 0) {
        fail("Failed to initialize Ed25519 key generation: {}", OsslErrorCode());
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(context.get(), &key) <= 0) {
        fail("Failed to generate Ed25519 key: {}", OsslErrorCode());
    }
    return X509Certificate::KeyPtr(key, EVP_PKEY_free);
}

// One RDN per pair, in list order; OpenSSL resolves the type as a short name, a long name or a dotted OID.
// The value is passed NUL-terminated, so a zero byte ends it.
NamePtr buildName(const std::string& dn, std::string_view operation) {
    const auto pairs = CertificateHelpers::parseDN(dn);
    NamePtr name(X509_NAME_new(), X509_NAME_free);
    if (!name) {
        fail("Cannot allocate X509_NAME {}", OsslErrorCode());
    }
    for (const auto& [type, value] : pairs) {
        if (X509_NAME_add_entry_by_txt(name.get(), type.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) != 1) {
            fail("Error in {}, at X509_NAME_add_entry_by_txt({}, {}) {}", operation, type, value, OsslErrorCode());
        }
    }
    return name;
}

std::string asnTimeToString(const ASN1_TIME* asnTime) {
    if (asnTime == nullptr) {
        fail("validateCertificateExpiry::asnTimeToString: asnTime is nullptr");
    }
    const BioPtr bio = newMemoryBio();
    if (!bio) {
        fail("validateCertificateExpiry::asnTimeToString: Failed to create BIO: {}", OsslErrorCode());
    }
    if (ASN1_TIME_print(bio.get(), asnTime) != 1) {
        fail("validateCertificateExpiry::asnTimeToString: ASN1_TIME_print failed: {}", OsslErrorCode());
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0 || data == nullptr) {
        fail("validateCertificateExpiry::asnTimeToString: BIO_get_mem_data failed: {}", OsslErrorCode());
    }
    return std::string(data, static_cast<size_t>(length));
}

std::vector<unsigned char> signEd25519(EVP_MD_CTX* context, EVP_PKEY* key, const std::vector<unsigned char>& data) {
    if (EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) != 1) {
        fail("Failed to initialize Ed25519 signing: {}", OsslErrorCode());
    }
    size_t length = 0;
    if (EVP_DigestSign(context, nullptr, &length, data.data(), data.size()) != 1) {
        fail("Failed to get Ed25519 signature length: {}", OsslErrorCode());
    }
    std::vector<unsigned char> signature(length);
    if (EVP_DigestSign(context, signature.data(), &length, data.data(), data.size()) != 1) {
        fail("Failed to create Ed25519 signature: {}", OsslErrorCode());
    }
    signature.resize(length);
    return signature;
}

// The texts of the three steps that digest signing shares between key types.
struct SigningTexts {
    fmt::format_string<OsslErrorCode> update;
    fmt::format_string<OsslErrorCode> length;
    fmt::format_string<OsslErrorCode> create;
};

// Feeds the data to an initialised signing context and returns the signature, sized to what was written (the DER
// form of an ECDSA signature is often shorter than the maximum asked for).
std::vector<unsigned char> updateAndFinishSigning(EVP_MD_CTX* context, const std::vector<unsigned char>& data,
                                                  const SigningTexts& texts) {
    if (EVP_DigestSignUpdate(context, data.data(), data.size()) != 1) {
        fail(texts.update, OsslErrorCode());
    }
    size_t length = 0;
    if (EVP_DigestSignFinal(context, nullptr, &length) != 1) {
        fail(texts.length, OsslErrorCode());
    }
    std::vector<unsigned char> signature(length);
    if (EVP_DigestSignFinal(context, signature.data(), &length) != 1) {
        fail(texts.create, OsslErrorCode());
    }
    signature.resize(length);
    return signature;
}

std::vector<unsigned char> signEcdsa(EVP_MD_CTX* context, EVP_PKEY* key, const std::vector<unsigned char>& data) {
    if (EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) != 1) {
        fail("Failed to initialize ECDSA signing: {}", OsslErrorCode());
    }
    return updateAndFinishSigning(context, data,
                                  {"Failed to update ECDSA signing data: {}",
                                   "Failed to get ECDSA signature length: {}", "Failed to create ECDSA signature: {}"});
}

std::vector<unsigned char> signRsaPss(EVP_MD_CTX* context, EVP_PKEY* key, const std::vector<unsigned char>& data) {
    const int bits = EVP_PKEY_get_bits(key);
    if (bits < minimumRsaBits) {
        fail("Insecure RSA key size: {} bits. Minimum {} bits required", bits, minimumRsaBits);
    }
    // The digest grows with the key so that it never becomes the weaker part.
    const char* digest = "SHA512";
    int saltLength = 64;
    if (bits < 3072) {
        digest = "SHA256";
        saltLength = 32;
    } else if (bits < 4096) {
        digest = "SHA384";
        saltLength = 48;
    }
    EVP_PKEY_CTX* keyContext = nullptr;
    if (EVP_DigestSignInit_ex(context, &keyContext, digest, nullptr, nullptr, key, nullptr) != 1) {
        fail("Failed to initialize RSA-PSS signing: {}", OsslErrorCode());
    }
    if (EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PSS_PADDING) <= 0) {
        fail("Failed to set RSA-PSS padding: {}", OsslErrorCode());
    }
    if (EVP_PKEY_CTX_set_rsa_mgf1_md_name(keyContext, digest, nullptr) <= 0) {
        fail("Failed to set RSA-PSS MGF1 hash: {}", OsslErrorCode());
    }
    if (EVP_PKEY_CTX_set_rsa_pss_saltlen(keyContext, saltLength) <= 0) {
        fail("Failed to set RSA-PSS salt length: {}", OsslErrorCode());
    }
    return updateAndFinishSigning(context, data,
                                  {"Failed to update RSA-PSS signing data: {}",
                                   "Failed to get RSA-PSS signature length: {}",
                                   "Failed to create RSA-PSS signature: {}"});
}

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

const char* yesNo(bool value) {
    return value ? "yes" : "no";
}

} // namespace

X509Certificate::X509Certificate(KeyType keyType)
    : m_certificate(nullptr, X509_free), m_key(generateKeyPair(keyType)) {}

X509Certificate::X509Certificate(const std::string& dn, long long expiresAfter, KeyType keyType)
    : m_certificate(X509_new(), X509_free), m_key(generateKeyPair(keyType)) {
    if (expiresAfter < 1) {
        fail("Failed to create certificate, expiresAfter must be greater than 0");
    }
    if (!m_certificate) {
        fail("Failed to create certificate, allocation problems");
    }
    if (X509_set_version(m_certificate.get(), X509_VERSION_3) != 1) {
        fail("Error in setVersion, X509_set_version failed {}", OsslErrorCode());
    }
    setSerialNumber();
    setNotAfter(expiresAfter);
    setNotBefore();
    setPublicKey();
    setDnString(dn);
    setIssuer();
    sign();
}

X509Certificate::X509Certificate(CertificatePtr certificate, KeyPtr key, Validity validity)
    : m_certificate(std::move(certificate)), m_key(std::move(key)) {
    if (!m_key) {
        fail("Key not provided");
    }
    if (m_certificate && X509_check_private_key(m_certificate.get(), m_key.get()) != 1) {
        fail("Certificate does not match private key");
    }
    if (validity == Validity::Check) {
        validateCertificateExpiry();
    }
}

X509Certificate::X509Certificate(X509Certificate&& other) noexcept
    : m_certificate(std::move(other.m_certificate)), m_key(std::move(other.m_key)) {}

X509Certificate::~X509Certificate() = default;

X509Certificate::KeyPtr X509Certificate::generateKeyPair(KeyType keyType) {
    KeyPtr key(nullptr, EVP_PKEY_free);
    switch (keyType) {
    case KeyType::EC:
        key = generateEcKey();
        break;
    case KeyType::Ed25519:
        key = generateEd25519Key();
        break;
    default:
        fail("Key pair generation: unsupported key type ({})", static_cast<int>(keyType));
    }
    if (!key) {
        fail("Failed to generate key pair: {}", OsslErrorCode());
    }
    return key;
}

void X509Certificate::setSerialNumber() {
    std::array<unsigned char, 20> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        fail("Error in setSerialNumber, RAND_bytes failed {}", OsslErrorCode());
    }
    // A first byte of 0x01..0x7F keeps the DER INTEGER positive, minimal and within 20 octets; a leading zero
    // byte would be an illegal padding that OpenSSL refuses to parse back.
    bytes[0] = static_cast<unsigned char>(1 + bytes[0] % 0x7F);
    ASN1_INTEGER* serial = X509_get_serialNumber(m_certificate.get());
    if (serial == nullptr) {
        fail("Error in setSerialNumber, X509_get_serialNumber failed {}", OsslErrorCode());
    }
    if (ASN1_STRING_set(serial, bytes.data(), static_cast<int>(bytes.size())) != 1) {
        fail("Error in setSerialNumber, ASN1_STRING_set failed  {}", OsslErrorCode());
    }
}

void X509Certificate::setNotAfter(long long days) {
    ASN1_TIME* notAfter = X509_getm_notAfter(m_certificate.get());
    if (notAfter == nullptr) {
        fail("Error in setNotAfter, at X509_getm_notAfter {}", OsslErrorCode());
    }
    std::time_t now = std::time(nullptr);
    long offset = 0;
    if (__builtin_mul_overflow(days, secondsPerDay, &offset) || X509_time_adj(notAfter, offset, &now) == nullptr) {
        fail("Error in setNotAfter, at X509_time_adj {}", OsslErrorCode());
    }
}

void X509Certificate::setNotBefore() {
    ASN1_TIME* notBefore = X509_getm_notBefore(m_certificate.get());
    if (notBefore == nullptr) {
        fail("Error in setNotBefore, at X509_getm_notBefore {}", OsslErrorCode());
    }
    std::time_t now = std::time(nullptr);
    if (X509_time_adj(notBefore, 0, &now) == nullptr) {
        fail("Error in setNotBefore, at X509_time_adj {}", OsslErrorCode());
    }
}

void X509Certificate::setPublicKey() {
    if (X509_set_pubkey(m_certificate.get(), m_key.get()) != 1) {
        fail("Error in setPublicKey, at X509_set_pubkey {}", OsslErrorCode());
    }
}

void X509Certificate::setDnString(const std::string& dn) {
    const NamePtr name = buildName(dn, "setDnString");
    if (X509_set_subject_name(m_certificate.get(), name.get()) != 1) {
        fail("Error in setDnString, at X509_set_subject_name {}", OsslErrorCode());
    }
}

void X509Certificate::setIssuer() {
    X509_NAME* subject = X509_get_subject_name(m_certificate.get());
    if (subject == nullptr) {
        fail("Error in setIssuer, allocation error {}", OsslErrorCode());
    }
    if (X509_set_issuer_name(m_certificate.get(), subject) != 1) {
        fail("Error in setIssuer, at X509_set_issuer_name {}", OsslErrorCode());
    }
}

void X509Certificate::sign() {
    const EVP_MD* digest = nullptr;
    switch (EVP_PKEY_get_base_id(m_key.get())) {
    case EVP_PKEY_EC:
        digest = EVP_sha256();
        break;
    case EVP_PKEY_ED25519:
        break; // Ed25519 hashes internally
    default:
        fail("Unsupported key type for self signing");
    }
    if (X509_sign(m_certificate.get(), m_key.get(), digest) <= 0) {
        fail("Failed to sign certificate {}", OsslErrorCode());
    }
}

std::vector<unsigned char> X509Certificate::sign(const std::vector<unsigned char>& data) const {
    if (!m_key) {
        fail("Cannot sign: private key is not available");
    }
    const MdCtxPtr context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context) {
        fail("Failed to create signing context: {}", OsslErrorCode());
    }
    std::vector<unsigned char> signature;
    const int baseType = EVP_PKEY_get_base_id(m_key.get());
    switch (baseType) {
    case EVP_PKEY_ED25519:
        signature = signEd25519(context.get(), m_key.get(), data);
        break;
    case EVP_PKEY_EC:
        signature = signEcdsa(context.get(), m_key.get(), data);
        break;
    case EVP_PKEY_RSA:
        signature = signRsaPss(context.get(), m_key.get(), data);
        break;
    default:
        fail("Unsupported key type for signing: {}", baseType);
    }
    if (signature.empty()) {
        fail("Generated signature is empty");
    }
    return signature;
}

std::string X509Certificate::createCSRRequest(const std::string& dn) const {
    if (!m_key) {
        fail("Certificate doesn't have a private key (needed to sign CSR)");
    }
    const RequestPtr request(X509_REQ_new(), X509_REQ_free);
    if (!request) {
        fail("Failed to create CSR object");
    }
    if (X509_REQ_set_version(request.get(), 0) != 1) {
        fail("Failed to set CSR version: {}", OsslErrorCode());
    }
    const NamePtr name = buildName(dn, "createCSRRequest");
    if (X509_REQ_set_subject_name(request.get(), name.get()) != 1) {
        fail("Failed to set CSR subject: {}", OsslErrorCode());
    }
    if (X509_REQ_set_pubkey(request.get(), m_key.get()) != 1) {
        fail("Failed to set CSR public key: {}", OsslErrorCode());
    }

    const ExtensionsPtr extensions(sk_X509_EXTENSION_new_null(), freeExtensions);
    if (!extensions) {
        fail("Failed to create extensions stack");
    }
    const auto push = [&extensions](X509_EXTENSION* extension) {
        if (sk_X509_EXTENSION_push(extensions.get(), extension) <= 0) {
            X509_EXTENSION_free(extension);
            fail("Failed to add extensions to CSR: {}", OsslErrorCode());
        }
    };
    X509_EXTENSION* keyUsage = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, "critical,digitalSignature");
    if (keyUsage == nullptr) {
        fail("Failed to create Key Usage extension: {}", OsslErrorCode());
    }
    push(keyUsage);
    X509_EXTENSION* extendedKeyUsage = X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, "critical,clientAuth");
    if (extendedKeyUsage == nullptr) {
        fail("Failed to create Extended Key Usage extension: {}", OsslErrorCode());
    }
    push(extendedKeyUsage);
    X509_EXTENSION* basicConstraints = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "CA:FALSE");
    if (basicConstraints == nullptr) {
        fail("Failed to create Basic Constraints extension: {}", OsslErrorCode());
    }
    push(basicConstraints);
    if (X509_REQ_add_extensions(request.get(), extensions.get()) != 1) {
        fail("Failed to add extensions to CSR: {}", OsslErrorCode());
    }

    const EVP_MD* digest = nullptr;
    switch (EVP_PKEY_get_base_id(m_key.get())) {
    case EVP_PKEY_EC:
        digest = EVP_sha256();
        break;
    case EVP_PKEY_ED25519:
        break;
    default:
        fail("Unsupported key type for signing CSR");
    }
    if (X509_REQ_sign(request.get(), m_key.get(), digest) <= 0) {
        fail("Failed to sign CSR: {}", OsslErrorCode());
    }

    EVP_PKEY* requestKey = X509_REQ_get0_pubkey(request.get());
    if (requestKey == nullptr) {
        fail("Failed to get public key from CSR");
    }
    if (EVP_PKEY_eq(requestKey, m_key.get()) != 1) {
        fail("CSR public key doesn't match private key");
    }

    const BioPtr bio = newMemoryBio();
    if (!bio) {
        fail("Failed to create BIO for CSR");
    }
    if (PEM_write_bio_X509_REQ(bio.get(), request.get()) != 1) {
        fail("Failed to write CSR to BIO: {}", OsslErrorCode());
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0 || data == nullptr) {
        fail("Failed to get CSR data from BIO");
    }
    return std::string(data, static_cast<size_t>(length));
}

void X509Certificate::processCAResponse(const std::string& pem, bool checkUsages) {
    if (!m_key) {
        fail("Certificate doesn't have a private key");
    }
    const BioPtr bio = readOnlyBio(pem);
    if (!bio) {
        fail("Failed to create BIO from CA response");
    }
    CertificatePtr certificate(PEM_read_bio_X509(bio.get(), nullptr, refusePassphrase, nullptr), X509_free);
    if (!certificate) {
        fail("Failed to read signed certificate from CA response: {}", OsslErrorCode());
    }
    if (checkUsages) {
        // Without the extension OpenSSL reports every usage as allowed, so such a certificate passes.
        if ((X509_get_key_usage(certificate.get()) & KU_DIGITAL_SIGNATURE) == 0) {
            fail("Invalid certificate KU in CA response");
        }
        if ((X509_get_extended_key_usage(certificate.get()) & XKU_SSL_CLIENT) == 0) {
            fail("Invalid certificate EKU in CA response");
        }
        if (X509_check_ca(certificate.get()) != 0) {
            fail("The certificate must not contain the CA flag");
        }
    }
    EVP_PKEY* certificateKey = X509_get0_pubkey(certificate.get());
    if (certificateKey == nullptr) {
        fail("Failed to get public key from signed certificate: {}", OsslErrorCode());
    }
    // 0: different keys; -1: different key types, which is just as much a mismatch; -2: comparison unsupported.
    const int comparison = EVP_PKEY_eq(certificateKey, m_key.get());
    if (comparison == 0 || comparison == -1) {
        fail("Public key in signed certificate does not match our private key");
    }
    if (comparison != 1) {
        fail("Failed to compare public keys: {}", OsslErrorCode());
    }
    m_certificate = std::move(certificate);
    try {
        validateCertificateExpiry();
    } catch (const std::exception& e) {
        logger->critical("Problem with validity time: {}", e.what());
    }
}

X509Certificate X509Certificate::loadFromPemBuffer(const std::string& pem, Validity validity) {
    const BioPtr bio = readOnlyBio(pem);
    if (!bio) {
        fail("Failed to create BIO from PEM buffer: {}", OsslErrorCode());
    }
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr), EVP_PKEY_free);
    if (!key) {
        const OsslErrorCode error;
        const std::string summary = fmt::format(
            "size: {}, key header: {}, key footer: {}, cert header: {}, cert footer: {}", pem.size(),
            yesNo(contains(pem, "-----BEGIN PRIVATE KEY-----")), yesNo(contains(pem, "-----END PRIVATE KEY-----")),
            yesNo(contains(pem, "-----BEGIN CERTIFICATE-----")), yesNo(contains(pem, "-----END CERTIFICATE-----")));
        // Key material of any form (PKCS#8, traditional, encrypted, damaged) never reaches a log or a reply.
        const std::string shown = contains(pem, "PRIVATE KEY") ? std::string("hidden") : "\n" + pem;
        fail("Failed to read private key from PEM buffer: {}. Summary: {}; PEM: {}", error, summary, shown);
    }
    if (BIO_reset(bio.get()) <= 0) {
        fail("Failed to reset BIO: {}", OsslErrorCode());
    }
    CertificatePtr certificate(PEM_read_bio_X509(bio.get(), nullptr, refusePassphrase, nullptr), X509_free);
    if (!certificate) {
        logger->debug("No certificate found in PEM: {}", OsslErrorCode());
    }
    return X509Certificate(std::move(certificate), std::move(key), validity);
}

X509Certificate X509Certificate::loadFromPemBuffers(const std::string& keyPem, const std::string& certPem,
                                                    Validity validity) {
    return loadFromPemBuffer(keyPem + "\n" + certPem, validity);
}

X509Certificate X509Certificate::loadFromPath(const std::filesystem::path& path) {
    if (!std::filesystem::is_regular_file(path)) {
        fail("File expected: {}", path);
    }
    const std::uintmax_t size = std::filesystem::file_size(path);
    if (size > maxPemFileSize) {
        fail("File too large: {} bytes (maximum allowed: {} bytes)", size, maxPemFileSize);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail("Unable to open file for reading: {}", path);
    }
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        fail("Unable to open file for reading: {}", path);
    }
    return loadFromPemBuffer(content);
}

std::string X509Certificate::getPrivateKeyPem() const {
    return writeBioToStdString(
        [this](BIO* bio) { return PEM_write_bio_PrivateKey(bio, m_key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string X509Certificate::getCertPem() const {
    if (!m_certificate) {
        return {};
    }
    return writeBioToStdString([this](BIO* bio) { return PEM_write_bio_X509(bio, m_certificate.get()); });
}

std::vector<unsigned char> X509Certificate::getCertDer() const {
    if (!m_certificate) {
        return {};
    }
    const int length = i2d_X509(m_certificate.get(), nullptr);
    if (length < 0) {
        fail("Failed to determine DER size: {}", OsslErrorCode());
    }
    std::vector<unsigned char> der(static_cast<size_t>(length));
    unsigned char* out = der.data();
    if (i2d_X509(m_certificate.get(), &out) < 0) {
        fail("Failed to convert certificate to DER: {}", OsslErrorCode());
    }
    return der;
}

std::string X509Certificate::getDnString() const {
    if (!m_certificate) {
        return {};
    }
    return writeBioToStdString([this](BIO* bio) {
        // The printer answers with the number of characters; an empty name prints nothing and counts as failure.
        return X509_NAME_print_ex(bio, X509_get_subject_name(m_certificate.get()), 0, XN_FLAG_RFC2253) > 0 ? 1 : 0;
    });
}

void X509Certificate::validateCertificateExpiry() const {
    if (!m_certificate) {
        logger->debug("validateCertificateExpiry: not check due cert is not installed");
        return;
    }
    const ASN1_TIME* notBefore = X509_get0_notBefore(m_certificate.get());
    const ASN1_TIME* notAfter = X509_get0_notAfter(m_certificate.get());
    const std::string validFrom = asnTimeToString(notBefore);
    const std::string validTo = asnTimeToString(notAfter);
    std::time_t now = std::time(nullptr);
    const std::string nowText = fmt::format("{:%b %d %H:%M:%S %Y} GMT", fmt::gmtime(now));
    if (X509_cmp_time(notBefore, &now) > 0) {
        fail("Certificate is not yet valid. Current time: {}. Certificate valid from {} to {}", nowText, validFrom,
             validTo);
    }
    if (X509_cmp_time(notAfter, &now) < 0) {
        fail("Certificate has expired. Current time: {}. Certificate valid from {} to {}", nowText, validFrom, validTo);
    }
}

std::string X509Certificate::writeBioToStdString(const std::function<int(bio_st*)>& writer) {
    const BioPtr bio = newMemoryBio();
    if (!bio) {
        fail("Can't allocate BIO {}", OsslErrorCode());
    }
    if (writer(bio.get()) != 1) {
        fail("Failed to write to BIO: {}", OsslErrorCode());
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    if (length < 0 || (length > 0 && data == nullptr)) {
        fail("Failed to get memory pointer from BIO: {}", OsslErrorCode());
    }
    return std::string(data, static_cast<size_t>(length));
}
