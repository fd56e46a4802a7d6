/*
 * Creates two short-lived elliptic-curve certification authorities in memory. It issues the
 * gateway's TLS certificates and the devices' client certificates from them, each right or broken
 * in the one way a kind chooses, and checks device proofs against the trusted authority. Every
 * certificate follows the same steps: a fresh P-256 key or the request's key, then makeCertificate
 * for serial, validity and names, then addExtension for each extension, and sign last, because any
 * change after signing would void the signature. Both authorities are made when ThrowAwayCa is
 * constructed and live until it is destroyed.
 */
#include "ThrowAwayCa.h"

#include "GatewayConstants.h"

#include <QHostAddress>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <vector>

namespace testgateway {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Every key made here is a fresh P-256 EC key; a failure throws, so a constructor or issuing call
// that needs a key never goes on without one.
KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("prime256v1"), EVP_PKEY_free);
    if (!key) {
        throw std::runtime_error("EC key generation failed");
    }
    return key;
}

// Builds an extension from OpenSSL's text form, such as "critical,CA:TRUE", in a context that
// names issuer and subject; "hash" subject key identifiers and "keyid" authority key identifiers
// need that context. X509_add_ext stores a copy, so the built extension is freed here. A value
// OpenSSL cannot parse throws.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) {
        throw std::runtime_error("bad certificate extension");
    }
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Sets only the common name, as UTF-8; the length -1 lets OpenSSL measure the text up to its
// terminating null.
void setName(X509_NAME* name, const char* commonName) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                               0);
}

// A certificate for the public key, issued by issuer (self-signed when issuer is null).
CertPtr makeCertificate(EVP_PKEY* publicKey, const X509_NAME* subject, X509* issuer, EVP_PKEY*, long notBeforeSeconds,
                        long notAfterSeconds) {
    CertPtr certificate(X509_new(), X509_free);
    // The version value 2 means X.509 v3, which the extensions added afterwards require.
    X509_set_version(certificate.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof(serial));
    // Clearing the top bit keeps the 16 random bytes a positive integer that DER encodes in 16
    // bytes, without an extra leading zero byte.
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof(serial), nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
    BN_free(number);
    // Validity is given in seconds relative to now, so negative values lie in the past: -3600
    // starts an hour ago and covers small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), notBeforeSeconds);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), notAfterSeconds);
    // The subject name is copied into the certificate, which lets callers free theirs right after
    // this call.
    X509_set_subject_name(certificate.get(), subject);
    // With no issuer the certificate names itself as issuer, which is what makes an authority's
    // certificate self-signed.
    X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : subject);
    X509_set_pubkey(certificate.get(), publicKey);
    return certificate;
}

void sign(X509* certificate, EVP_PKEY* key) {
    if (X509_sign(certificate, key, EVP_sha256()) <= 0) {
        throw std::runtime_error("certificate signing failed");
    }
}

// The PEM text is read straight out of the memory BIO; the QByteArray copies it before the BIO is
// freed.
QByteArray toPem(X509* certificate) {
    BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), certificate);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, size);
}

// The private key is written without a cipher or passphrase, so the QSslKey built from it needs no
// password.
QByteArray keyToPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, size);
}

// An authority: its key and a self-signed CA certificate valid from an hour ago until 30 days
// ahead.
struct Authority {
    KeyPtr key{nullptr, EVP_PKEY_free};
    CertPtr certificate{nullptr, X509_free};

    explicit Authority(const char* name) {
        key = newKey();
        X509_NAME* subject = X509_NAME_new();
        setName(subject, name);
        certificate = makeCertificate(key.get(), subject, nullptr, nullptr, -3600, 30L * 86400);
        X509_NAME_free(subject);
        // Basic constraints and key usage make this certificate acceptable as an issuer when a
        // chain is checked.
        addExtension(certificate.get(), certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate.get(), certificate.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
        // Issued certificates copy this identifier through their "keyid" authority key identifier.
        addExtension(certificate.get(), certificate.get(), NID_subject_key_identifier, "hash");
        sign(certificate.get(), key.get());
    }
};

} // namespace

// The trusted authority is the one caPem hands out and verifyProof accepts; the other one issues
// only Untrusted server certificates.
struct ThrowAwayCa::Keys {
    Authority trusted{"Tavro Test Gateway CA"};
    Authority other{"Somebody Else's CA"};
};

// Both authorities are generated at once, and construction throws if key generation, an extension
// or signing fails.
ThrowAwayCa::ThrowAwayCa() : m_keys(std::make_unique<Keys>()) {}
ThrowAwayCa::~ThrowAwayCa() = default;

QByteArray ThrowAwayCa::caPem() const {
    return toPem(m_keys->trusted.certificate.get());
}

ThrowAwayCa::Issued ThrowAwayCa::serverCertificate(ServerCert kind, const QStringList& names,
                                                   const QStringList& addresses) const {
    // Only Untrusted switches the issuer, so its chain leads to a root the agent's trust store was
    // never given.
    const Authority& issuer = kind == ServerCert::Untrusted ? m_keys->other : m_keys->trusted;
    KeyPtr key = newKey();
    X509_NAME* subject = X509_NAME_new();
    const std::string fixedName(GatewayConstants::localHostName);
    setName(subject, kind == ServerCert::FixedName ? fixedName.c_str() : "Tavro Test Gateway");
    const bool expired = kind == ServerCert::Expired;
    // Expired runs from three days ago to one day ago; every other kind runs from an hour ago to
    // seven days ahead.
    CertPtr certificate = makeCertificate(key.get(), subject, issuer.certificate.get(), issuer.key.get(),
                                          expired ? -3L * 86400 : -3600, expired ? -86400 : 7L * 86400);
    X509_NAME_free(subject);
    QStringList alternatives;
    if (kind == ServerCert::WrongName) {
        alternatives << "DNS:gateway.elsewhere.test";
    } else if (kind != ServerCert::FixedName) {
        // A gateway asked for by address is checked against the fixed local name by the agent's probe.
        alternatives << "DNS:" + QString::fromStdString(fixedName);
        for (const auto& name : names) {
            alternatives << "DNS:" + name;
        }
        for (const auto& address : addresses) {
            alternatives << "IP:" + address;
        }
    }
    // Only FixedName leaves the list empty, and it then gets no alternative-name extension at all.
    if (!alternatives.isEmpty()) {
        addExtension(certificate.get(), issuer.certificate.get(), NID_subject_alt_name,
                     alternatives.join(',').toUtf8().constData());
    }
    addExtension(certificate.get(), issuer.certificate.get(), NID_ext_key_usage, "serverAuth");
    addExtension(certificate.get(), issuer.certificate.get(), NID_authority_key_identifier, "keyid");
    sign(certificate.get(), issuer.key.get());
    // Certificate and key are handed to Qt as PEM; the key is declared EC because newKey makes
    // only EC keys.
    return {QSslCertificate(toPem(certificate.get())), QSslKey(keyToPem(key.get()), QSsl::Ec)};
}

QByteArray ThrowAwayCa::signRequest(const QByteArray& csrPem, DeviceCert kind, QString& error) const {
    // The BIO reads csrPem's bytes in place, so the request text must stay alive while the BIO is
    // used.
    BioPtr bio(BIO_new_mem_buf(csrPem.constData(), static_cast<int>(csrPem.size())), BIO_free);
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(
        PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr), X509_REQ_free);
    if (!request) {
        error = "the request is not a PEM certificate request";
        return {};
    }
    EVP_PKEY* requestKey = X509_REQ_get0_pubkey(request.get());
    // Checking the request's signature with its own public key shows the requester holds the
    // private key; a request that fails is refused before anything is issued.
    if (requestKey == nullptr || X509_REQ_verify(request.get(), requestKey) != 1) {
        error = "the request's signature does not verify";
        return {};
    }
    KeyPtr otherKey{nullptr, EVP_PKEY_free};
    EVP_PKEY* publicKey = requestKey;
    // OtherKey swaps in a fresh key whose private half is freed when this call returns, so no one
    // can sign with the issued certificate.
    if (kind == DeviceCert::OtherKey) {
        otherKey = newKey();
        publicKey = otherKey.get();
    }
    const Authority& issuer = m_keys->trusted;
    const bool expired = kind == DeviceCert::Expired;
    // The subject is taken from the request as is; Expired uses the same past window as server
    // certificates, the other kinds are valid from an hour ago for 30 days.
    CertPtr certificate =
        makeCertificate(publicKey, X509_REQ_get_subject_name(request.get()), issuer.certificate.get(), issuer.key.get(),
                        expired ? -3L * 86400 : -3600, expired ? -86400 : 30L * 86400);
    // CaTrue marks the certificate as a CA; ServerUsage allows serverAuth only; NoUsages adds no
    // extension; Valid, Expired and OtherKey all get CA:FALSE, digitalSignature and a critical
    // clientAuth. No extension is copied from the request.
    if (kind == DeviceCert::CaTrue) {
        addExtension(certificate.get(), issuer.certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate.get(), issuer.certificate.get(), NID_key_usage,
                     "critical,digitalSignature,keyCertSign");
        addExtension(certificate.get(), issuer.certificate.get(), NID_ext_key_usage, "clientAuth");
    } else if (kind == DeviceCert::ServerUsage) {
        addExtension(certificate.get(), issuer.certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
        addExtension(certificate.get(), issuer.certificate.get(), NID_key_usage, "critical,digitalSignature");
        addExtension(certificate.get(), issuer.certificate.get(), NID_ext_key_usage, "serverAuth");
    } else if (kind != DeviceCert::NoUsages) {
        addExtension(certificate.get(), issuer.certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
        addExtension(certificate.get(), issuer.certificate.get(), NID_key_usage, "critical,digitalSignature");
        addExtension(certificate.get(), issuer.certificate.get(), NID_ext_key_usage, "critical,clientAuth");
    }
    sign(certificate.get(), issuer.key.get());
    return toPem(certificate.get());
}

QString ThrowAwayCa::verifyProof(const QByteArray& certificatePem, const QByteArray& serverNonce,
                                 const QByteArray& clientNonce, const QByteArray& signature) const {
    BioPtr bio(BIO_new_mem_buf(certificatePem.constData(), static_cast<int>(certificatePem.size())), BIO_free);
    CertPtr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (!certificate) {
        return "machine_cert is not a PEM certificate";
    }
    // The store holds only the trusted authority, so every chain must end there; a certificate
    // from any other issuer fails.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    X509_STORE_add_cert(store.get(), m_keys->trusted.certificate.get());
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    X509_STORE_CTX_init(context.get(), store.get(), certificate.get(), nullptr);
    // The SSL client purpose makes the check also look at the certificate's usages for a TLS
    // client, not only at the chain and validity period.
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_CLIENT);
    if (X509_verify_cert(context.get()) != 1) {
        return QString("certificate does not chain to the gateway's authority: ") +
               X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
    }
    // The chain is checked first, so a bad certificate is reported even when the client nonce
    // length is also wrong.
    if (clientNonce.size() != 32) {
        return QString("client nonce is %1 bytes, not 32").arg(clientNonce.size());
    }
    // The signed data is the label, then the server nonce, then the client nonce, joined with no
    // separators or lengths.
    QByteArray data(GatewayConstants::proofLabel.data(), static_cast<qsizetype>(GatewayConstants::proofLabel.size()));
    data += serverNonce + clientNonce;

    EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* keyContext = nullptr;
    const EVP_MD* md = nullptr;
    // The digest follows the key: SHA-256 for EC; for RSA by size, so 2048 bits give SHA-256, 3072
    // give SHA-384 and 4096 or more SHA-512. Any other key type leaves md null.
    const int type = EVP_PKEY_get_base_id(key);
    if (type == EVP_PKEY_EC) {
        md = EVP_sha256();
    } else if (type == EVP_PKEY_RSA) {
        const int bits = EVP_PKEY_get_bits(key);
        md = bits < 3072 ? EVP_sha256() : bits < 4096 ? EVP_sha384() : EVP_sha512();
    }
    // keyContext belongs to the digest context and is freed with it.
    if (EVP_DigestVerifyInit(digest.get(), &keyContext, md, nullptr, key) != 1) {
        return "the certificate's key cannot verify";
    }
    if (type == EVP_PKEY_RSA) {
        // RSA signatures are checked as PSS; the padding can only be set after init has created
        // keyContext.
        EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PSS_PADDING);
    }
    const int verified =
        EVP_DigestVerify(digest.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                         static_cast<size_t>(signature.size()),
                         reinterpret_cast<const unsigned char*>(data.constData()), static_cast<size_t>(data.size()));
    // Only a successful check returns the word "verified"; every other path returns a reason.
    return verified == 1 ? QString("verified") : QString("signature does not verify");
}

// Unrecognised text, including empty, gives Valid, the same as the configuration's default
// "valid".
ThrowAwayCa::ServerCert serverCertFromString(const QString& text) {
    if (text == "fixed_name") {
        return ThrowAwayCa::ServerCert::FixedName;
    }
    if (text == "wrong_name") {
        return ThrowAwayCa::ServerCert::WrongName;
    }
    if (text == "expired") {
        return ThrowAwayCa::ServerCert::Expired;
    }
    if (text == "untrusted") {
        return ThrowAwayCa::ServerCert::Untrusted;
    }
    return ThrowAwayCa::ServerCert::Valid;
}

// Unrecognised text, including empty, gives Valid here as well.
ThrowAwayCa::DeviceCert deviceCertFromString(const QString& text) {
    if (text == "no_usages") {
        return ThrowAwayCa::DeviceCert::NoUsages;
    }
    if (text == "server_usage") {
        return ThrowAwayCa::DeviceCert::ServerUsage;
    }
    if (text == "ca_true") {
        return ThrowAwayCa::DeviceCert::CaTrue;
    }
    if (text == "expired") {
        return ThrowAwayCa::DeviceCert::Expired;
    }
    if (text == "other_key") {
        return ThrowAwayCa::DeviceCert::OtherKey;
    }
    return ThrowAwayCa::DeviceCert::Valid;
}

} // namespace testgateway
