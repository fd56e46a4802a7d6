#pragma once

#include <string>
#include <string_view>

namespace third_factor_internal {

// The device-certificate record: the DN for certificate requests, the key and certificate as PEM text and the
// state of the procedure that obtains the certificate. Its text form is the content of "device-cert.json".
class CertificateObject {
public:
    enum class State {
        Unknown = 0, // not initialised; never stored
        Auto = 1,    // the key was made here; the certificate comes through the gateway
        Manual = 2,  // a request was exported; a signed certificate is awaited
        Ready = 3,   // a certificate is installed
    };

    static std::string_view stateText(State state);

    State state() const { return m_state; }
    const std::string& dn() const { return m_dn; }
    const std::string& certPem() const { return m_certPem; }
    const std::string& privKeyPem() const { return m_privKeyPem; }

    void setState(State state) { m_state = state; }
    // Throws std::runtime_error "Empty DN is not allowed" for an empty text.
    void setDn(const std::string& dn);
    void setCertPem(const std::string& pem) { m_certPem = pem; }
    void setPrivKeyPem(const std::string& pem) { m_privKeyPem = pem; }

    // One compact JSON object with "dn", "cert", "pkey" and "state", in the local 8-bit code page.
    std::string toJsonString() const;
    // Clears the record, then takes the text when it is a complete record; false (record left cleared) otherwise.
    bool fromJsonString(const std::string& text);

private:
    void clear();

    State m_state = State::Unknown;
    std::string m_dn;
    std::string m_certPem;
    std::string m_privKeyPem;
};

} // namespace third_factor_internal
