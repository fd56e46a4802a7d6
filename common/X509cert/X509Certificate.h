#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct x509_st;
struct evp_pkey_st;
struct bio_st;

// One key pair and, optionally, one X.509 certificate for it: key generation, self-signed certificates, PKCS#10
// requests, signatures, installation of an issued certificate, PEM/DER input and output and the validity check.
// Not thread-safe: one thread at a time uses an object.
class X509Certificate {
public:
    enum class KeyType : int {
        EC = 0, // prime256v1 (NIST P-256)
        Ed25519 = 1,
    };

    // Whether loading refuses a certificate outside its validity period.
    enum class Validity {
        Check,
        Skip,
    };

    using CertificatePtr = std::unique_ptr<x509_st, void (*)(x509_st*)>;
    using KeyPtr = std::unique_ptr<evp_pkey_st, void (*)(evp_pkey_st*)>;

    // A new key pair without a certificate.
    explicit X509Certificate(KeyType keyType);
    // A new key pair and a self-signed certificate for the DN text, valid from now for expiresAfter days.
    X509Certificate(const std::string& dn, long long expiresAfter, KeyType keyType);
    // Takes both; the certificate may be empty. A certificate must belong to the key and, unless skipped, be
    // inside its validity period.
    X509Certificate(CertificatePtr certificate, KeyPtr key, Validity validity = Validity::Check);

    X509Certificate(X509Certificate&& other) noexcept;
    X509Certificate& operator=(X509Certificate&&) = delete;
    X509Certificate(const X509Certificate&) = delete;
    X509Certificate& operator=(const X509Certificate&) = delete;
    ~X509Certificate();

    // One PEM text holding the private key (unencrypted) and optionally the certificate.
    static X509Certificate loadFromPemBuffer(const std::string& pem, Validity validity = Validity::Check);
    // The key text and the certificate text, joined by a line break, key first.
    static X509Certificate loadFromPemBuffers(const std::string& keyPem, const std::string& certPem,
                                              Validity validity = Validity::Check);
    // A regular PEM file of at most maxPemFileSize bytes.
    static X509Certificate loadFromPath(const std::filesystem::path& path);

    static constexpr std::uintmax_t maxPemFileSize = 10485760;

    std::string getPrivateKeyPem() const;
    std::string getCertPem() const;
    std::vector<unsigned char> getCertDer() const;
    std::string getDnString() const;

    std::vector<unsigned char> sign(const std::vector<unsigned char>& data) const;
    std::string createCSRRequest(const std::string& dn) const;
    void processCAResponse(const std::string& pem, bool checkUsages);
    void validateCertificateExpiry() const;

private:
    static KeyPtr generateKeyPair(KeyType keyType);
    static std::string writeBioToStdString(const std::function<int(bio_st*)>& writer);

    void setSerialNumber();
    void setNotAfter(long long days);
    void setNotBefore();
    void setPublicKey();
    void setDnString(const std::string& dn);
    void setIssuer();
    void sign();

    // Declared certificate first: members are destroyed in reverse, so the key is freed before the certificate.
    CertificatePtr m_certificate;
    KeyPtr m_key;
};
