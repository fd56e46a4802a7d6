/*
 * Runs the accepting half of a GSS-API Kerberos exchange in one step for tests. acceptToken
 * registers the given keytab as the acceptor identity and passes the client token once to
 * gss_accept_sec_context. It then reports whether the context completed and the client's displayed
 * name, or a failure text that statusText builds from the major status and then the minor status.
 */
#include "GssAcceptor.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

namespace tavro::test {

namespace {

// Joins every message that gss_display_status yields for the status, each followed by "; ", and
// loops while the message context stays non-zero.
std::string statusText(OM_uint32 status, int type) {
    std::string text;
    OM_uint32 context = 0;
    do {
        OM_uint32 minor = 0;
        gss_buffer_desc message{0, nullptr};
        gss_display_status(&minor, status, type, GSS_C_NO_OID, &context, &message);
        text.append(static_cast<const char*>(message.value), message.length).append("; ");
        gss_release_buffer(&minor, &message);
    } while (context != 0);
    return text;
}

} // namespace

AcceptedToken acceptToken(const std::string& keytab, const QByteArray& token) {
    AcceptedToken result;
    if (krb5_gss_register_acceptor_identity(keytab.c_str()) != GSS_S_COMPLETE) {
        result.failure = "keytab not registered";
        return result;
    }
    OM_uint32 minor = 0;
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_buffer_desc input{static_cast<size_t>(token.size()), const_cast<char*>(token.constData())};
    gss_buffer_desc output{0, nullptr};
    gss_name_t client = GSS_C_NO_NAME;
    const OM_uint32 major =
        gss_accept_sec_context(&minor, &context, GSS_C_NO_CREDENTIAL, &input, GSS_C_NO_CHANNEL_BINDINGS, &client,
                               nullptr, &output, nullptr, nullptr, nullptr);
    if (GSS_ERROR(major)) {
        result.failure = statusText(major, GSS_C_GSS_CODE) + statusText(minor, GSS_C_MECH_CODE);
    } else {
        // A continue-needed result is not an error, but it leaves complete false.
        result.complete = major == GSS_S_COMPLETE;
        gss_buffer_desc name{0, nullptr};
        gss_display_name(&minor, client, &name, nullptr);
        result.client.assign(static_cast<const char*>(name.value), name.length);
        gss_release_buffer(&minor, &name);
    }
    // Both paths reach this point, so the output token, the client name and the context are freed
    // whether or not acceptance failed.
    gss_release_buffer(&minor, &output);
    gss_release_name(&minor, &client);
    gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    return result;
}

} // namespace tavro::test
