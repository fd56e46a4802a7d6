#pragma once

#include "SSOAuthorization.h"
#include "platform/SingleSignOn.h"

#include <memory>

// Single sign-on with the logged-on user's Kerberos credentials, towards the principal "HTTP/<gateway domain>".
class WindowsSSOAuthorization : public SSOAuthorization {
public:
    explicit WindowsSSOAuthorization(
        std::shared_ptr<platform::sso::Provider> provider = platform::sso::kerberosProvider());
    // Releases what is held; a failed release is logged.
    ~WindowsSSOAuthorization() override;

    // A domain with a KDC is known and the user's principal name can be read; the outputs are touched only then.
    bool getActiveSSOProfile(std::string& login, std::string& domain) override;

    // Releases the context and the credentials and clears the principal name. Throws tavro::Exception when a
    // release fails; both handles are zero afterwards in any case.
    void freeResources();

    static bool isKdcDcAccessible(platform::sso::Provider& provider);
    static bool getDomainAndLogin(platform::sso::Provider& provider, std::string& login, std::string& domain);

protected:
    int genTokenInternal(std::string_view serverToken, std::string& token, std::string& error) override;
    int genFirstToken(std::string_view domain, std::string& token, std::string& error) override;
    void cleanup() override;

private:
    std::shared_ptr<platform::sso::Provider> m_provider;
    platform::sso::Handle m_credentials = 0;
    platform::sso::Handle m_context = 0;
    std::string m_principalName;
};
