/*
 * Checks that a package file carries a detached CMS signature that verifies against one PEM trust
 * anchor and whose signers are all code-signing certificates. The steps run in a fixed order and
 * return at the first failure: build a one-certificate store from the anchor, parse the DER
 * signature, open the package, verify, then check each signer's extended key usage. Every OpenSSL
 * object is held by an owning pointer, so each early return frees what was built so far.
 */
#include "PackageSignature.h"

#include "ErrorCodes.h"

#include <fmt/format.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

// Turns an OpenSSL free function into a unique_ptr deleter.
template <auto Free> struct Deleter {
    template <typename T> void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo_free>>;

// The stack from CMS_get0_signers holds certificates owned by the CMS structure, so only the stack
// itself is freed here.
struct SignersDeleter {
    void operator()(STACK_OF(X509) * signers) const { sk_X509_free(signers); }
};
using SignersPtr = std::unique_ptr<STACK_OF(X509), SignersDeleter>;

PackageSignature::Result failure(std::string reason) {
    return {false, std::move(reason)};
}

} // namespace

PackageSignature::Result PackageSignature::verify(const std::filesystem::path& package, std::string_view signatureDer,
                                                  std::string_view anchorPem) {
    // Empties this thread's OpenSSL error queue, so only errors raised by this check remain in it.
    ERR_clear_error();
    BioPtr anchorBio(BIO_new_mem_buf(anchorPem.data(), static_cast<int>(anchorPem.size())));
    // Only the first PEM certificate in the text is read. A failed BIO skips the read and ends in
    // the same failure.
    X509Ptr anchor(anchorBio ? PEM_read_bio_X509(anchorBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!anchor) {
        return failure(fmt::format("The trust anchor is not a PEM certificate. {}", OsslErrorCode()));
    }
    // The store holds only the anchor, so every chain must end at it.
    StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_add_cert(store.get(), anchor.get()) != 1) {
        return failure(fmt::format("Cannot build the trust store. {}", OsslErrorCode()));
    }
    // OpenSSL's default S/MIME purpose refuses a code-signing certificate; the usage is checked below instead.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);

    BioPtr signatureBio(BIO_new_mem_buf(signatureDer.data(), static_cast<int>(signatureDer.size())));
    CmsPtr cms(signatureBio ? d2i_CMS_bio(signatureBio.get(), nullptr) : nullptr);
    if (!cms) {
        return failure(fmt::format("The signature is not a DER CMS structure. {}", OsslErrorCode()));
    }
    // Non-null content pointing to a non-null octet string means the signed bytes are embedded in
    // the signature.
    if (CMS_get0_content(cms.get()) != nullptr && *CMS_get0_content(cms.get()) != nullptr) {
        return failure("The signature is not detached");
    }
    BioPtr content(BIO_new_file(package.c_str(), "rb"));
    if (!content) {
        return failure(fmt::format("Cannot read the package {}. {}", package.string(), OsslErrorCode()));
    }
    // No extra certificates are passed, so signer certificates come from the CMS structure.
    // CMS_BINARY stops the bytes from being translated as MIME text, so the digest covers the file
    // exactly as stored.
    if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1) {
        return failure(fmt::format("The signature does not verify. {}", OsslErrorCode()));
    }
    SignersPtr signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) == 0) {
        return failure("The signature names no signer");
    }
    // Each signer must pass, so one failing signer fails the whole check.
    for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
        X509* signer = sk_X509_value(signers.get(), i);
        // Without the extension, X509_get_extended_key_usage reports every usage, so the flag is
        // tested first and a certificate without the extension is refused.
        const bool hasUsage = (X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) != 0;
        if (!hasUsage || (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) == 0) {
            return failure("The signer's certificate is not for code signing");
        }
    }
    return {true, {}};
}
