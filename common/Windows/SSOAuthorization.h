#pragma once

#include <string>
#include <string_view>

// The client side of a single-sign-on token exchange with the gateway: the first token for the gateway's domain,
// then one token for each token the gateway answers with.
class SSOAuthorization {
public:
    static constexpr int stateStart = 0;    // the next token is the first one
    static constexpr int stateContinue = 1; // a security context exists
    static constexpr int stateFailed = -1;  // no further token can be made

    SSOAuthorization();
    virtual ~SSOAuthorization();
    SSOAuthorization(const SSOAuthorization&) = delete;
    SSOAuthorization& operator=(const SSOAuthorization&) = delete;

    // True, with both filled in, when the logged-on user can use single sign-on.
    virtual bool getActiveSSOProfile(std::string& login, std::string& domain) = 0;

    // The next token (base64) for the gateway's domain and its last token (base64, empty for none). Returns -1
    // with a user-visible error text, or the new state; the state becomes the result.
    virtual int genToken(std::string_view domain, std::string_view serverToken, std::string& token, std::string& error);

    int state() const { return m_state; }

protected:
    virtual int genTokenInternal(std::string_view serverToken, std::string& token, std::string& error) = 0;
    virtual int genFirstToken(std::string_view domain, std::string& token, std::string& error) = 0;
    virtual void cleanup() = 0;

    // One continuation step; resources are released when it fails.
    int genNextToken(std::string_view serverToken, std::string& token, std::string& error);

    int m_state = stateStart;
};
