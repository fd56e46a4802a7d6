/*
 * Implements the single sign-on Provider with GSSAPI's Kerberos mechanism, and answers realm, KDC
 * and principal questions from the krb5 configuration and default credentials cache. Handles are
 * the GSSAPI credential and context pointers cast to Handle. acquireCredentials fills one,
 * initializeContext is called again with each server token while it returns statusContinueNeeded,
 * and deleteContext and freeCredentials release them. The krb5 questions each open their own
 * context through Krb5Context, so the provider holds no state.
 */
#include "SingleSignOn.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5.h>
#include <profile.h>

namespace platform::sso {

namespace {

// Returned by value; the caller's copy must outlive the call it is passed to, as in
// acquireCredentials.
gss_OID_set_desc krb5MechSet() {
    // The set's element is the library's own OID constant.
    return gss_OID_set_desc{1, const_cast<gss_OID>(gss_mech_krb5)};
}

int32_t failureStatus(OM_uint32 major) {
    // Only the routine error field counts, so supplementary bits do not change the result.
    // GSS_S_CREDENTIALS_EXPIRED gives statusNoCredentials, and an unlisted error such as
    // GSS_S_FAILURE gives statusInternalError.
    switch (GSS_ROUTINE_ERROR(major)) {
    case GSS_S_NO_CRED:
    case GSS_S_CREDENTIALS_EXPIRED:
        return statusNoCredentials;
    case GSS_S_BAD_NAME:
    case GSS_S_BAD_NAMETYPE:
        return statusTargetUnknown;
    case GSS_S_NO_CONTEXT:
        return statusInvalidHandle;
    case GSS_S_DEFECTIVE_TOKEN:
    case GSS_S_BAD_SIG:
        return statusInvalidToken;
    default:
        return statusInternalError;
    }
}

// A krb5 context for one question; null when the configuration cannot be read.
struct Krb5Context {
    krb5_context context = nullptr;
    // A failed init leaves context null, which the destructor and every user check.
    Krb5Context() {
        if (krb5_init_context(&context) != 0) {
            context = nullptr;
        }
    }
    ~Krb5Context() {
        if (context != nullptr) {
            krb5_free_context(context);
        }
    }
    Krb5Context(const Krb5Context&) = delete;
    Krb5Context& operator=(const Krb5Context&) = delete;
};

class KerberosProvider : public Provider {
public:
    int32_t acquireCredentials(Handle& credentials) override {
        OM_uint32 minor = 0;
        gss_OID_set_desc mechs = krb5MechSet();
        gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
        // No name means the default principal, and the credentials are for initiating only;
        // `credentials` is written only on success.
        const OM_uint32 major =
            gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE, &cred, nullptr, nullptr);
        if (GSS_ERROR(major)) {
            return failureStatus(major);
        }
        credentials = reinterpret_cast<Handle>(cred);
        return statusOk;
    }

    int32_t initializeContext(Handle credentials, Handle& context, const std::string& target,
                              std::span<const uint8_t> input, std::vector<uint8_t>& output) override {
        // Cleared first, so a failure before gss_init_sec_context returns no token.
        output.clear();
        OM_uint32 minor = 0;
        gss_buffer_desc nameBuffer{target.size(), const_cast<char*>(target.data())};
        gss_name_t targetName = GSS_C_NO_NAME;
        // The target is read as a Kerberos principal name; if that fails, `context` is left as it
        // was.
        OM_uint32 major = gss_import_name(&minor, &nameBuffer, GSS_KRB5_NT_PRINCIPAL_NAME, &targetName);
        if (GSS_ERROR(major)) {
            return failureStatus(major);
        }
        gss_buffer_desc inputBuffer{input.size(), const_cast<uint8_t*>(input.data())};
        gss_buffer_desc outputBuffer{0, nullptr};
        // A handle holding GSS_C_NO_CONTEXT begins a new exchange; later calls must pass the
        // handle this call wrote back.
        gss_ctx_id_t ctx = reinterpret_cast<gss_ctx_id_t>(context);
        // No request flags: a plain AP-REQ without mutual authentication or delegation.
        major = gss_init_sec_context(&minor, reinterpret_cast<gss_cred_id_t>(credentials), &ctx, targetName,
                                     const_cast<gss_OID>(gss_mech_krb5), 0, GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS,
                                     input.empty() ? GSS_C_NO_BUFFER : &inputBuffer, nullptr, &outputBuffer, nullptr,
                                     nullptr);
        // Written back even when the call failed, so the caller can still hand it to
        // deleteContext.
        context = reinterpret_cast<Handle>(ctx);
        // Any token is copied before the error check, so a token that comes with a failure still
        // reaches the caller.
        if (outputBuffer.length > 0) {
            const auto* bytes = static_cast<const uint8_t*>(outputBuffer.value);
            output.assign(bytes, bytes + outputBuffer.length);
        }
        OM_uint32 ignored = 0;
        // Both are released on every path past the import.
        gss_release_buffer(&ignored, &outputBuffer);
        gss_release_name(&ignored, &targetName);
        if (GSS_ERROR(major)) {
            return failureStatus(major);
        }
        // Continue-needed means the server's reply must be passed as `input` in another call.
        return (major & GSS_S_CONTINUE_NEEDED) != 0 ? statusContinueNeeded : statusOk;
    }

    // GSSAPI tokens never need a completion step.
    int32_t completeToken(Handle /*context*/, std::span<const uint8_t> /*token*/) override { return statusOk; }

    int32_t deleteContext(Handle context) override {
        OM_uint32 minor = 0;
        gss_ctx_id_t ctx = reinterpret_cast<gss_ctx_id_t>(context);
        const OM_uint32 major = gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
        return GSS_ERROR(major) ? failureStatus(major) : statusOk;
    }

    int32_t freeCredentials(Handle credentials) override {
        OM_uint32 minor = 0;
        gss_cred_id_t cred = reinterpret_cast<gss_cred_id_t>(credentials);
        const OM_uint32 major = gss_release_cred(&minor, &cred);
        return GSS_ERROR(major) ? failureStatus(major) : statusOk;
    }

    std::optional<std::string> domainControllerDomain() override {
        const Krb5Context krb;
        char* realm = nullptr;
        // Any krb5 failure, including an unreadable configuration, gives none.
        if (krb.context == nullptr || krb5_get_default_realm(krb.context, &realm) != 0) {
            return std::nullopt;
        }
        std::string result(realm);
        // Freed before the emptiness check so it is released on both paths.
        krb5_free_default_realm(krb.context, realm);
        if (result.empty()) {
            return std::nullopt;
        }
        return result;
    }

    std::vector<std::string> configuredKdcs(const std::string& domain) override {
        std::vector<std::string> kdcs;
        const Krb5Context krb;
        profile_t profile = nullptr;
        if (krb.context == nullptr || krb5_get_profile(krb.context, &profile) != 0) {
            return kdcs;
        }
        // Looks up the kdc relation of the realm named by `domain`, and the profile API wants the
        // path ending in null. No such relation, or any failure, gives an empty list; otherwise
        // the values come in the order the library gives them.
        const char* path[] = {"realms", domain.c_str(), "kdc", nullptr};
        char** values = nullptr;
        if (profile_get_values(profile, path, &values) == 0) {
            for (char** value = values; *value != nullptr; ++value) {
                kdcs.emplace_back(*value);
            }
            profile_free_list(values);
        }
        profile_release(profile);
        return kdcs;
    }

    std::optional<std::string> userPrincipalName() override {
        const Krb5Context krb;
        if (krb.context == nullptr) {
            return std::nullopt;
        }
        krb5_ccache cache = nullptr;
        // The default cache's principal is unparsed to text of the form name@REALM, and any
        // failure on the way gives none.
        if (krb5_cc_default(krb.context, &cache) != 0) {
            return std::nullopt;
        }
        std::optional<std::string> result;
        krb5_principal principal = nullptr;
        if (krb5_cc_get_principal(krb.context, cache, &principal) == 0) {
            char* text = nullptr;
            if (krb5_unparse_name(krb.context, principal, &text) == 0) {
                result = text;
                krb5_free_unparsed_name(krb.context, text);
            }
            krb5_free_principal(krb.context, principal);
        }
        krb5_cc_close(krb.context, cache);
        return result;
    }
};

} // namespace

std::shared_ptr<Provider> kerberosProvider() {
    // A fresh provider each call; it keeps no state of its own.
    return std::make_shared<KerberosProvider>();
}

} // namespace platform::sso
