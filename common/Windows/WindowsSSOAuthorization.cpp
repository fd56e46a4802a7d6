#include "WindowsSSOAuthorization.h"

#include "Exception.h"
#include "Logger.h"
#include "SrvResolver/SrvResolver.h"
#include "StringHelper.h"

#include <QByteArray>
#include <QCoreApplication>
#include <cstring>
#include <optional>

TAVRO_UNIT_LOGGER(logger);

namespace sso = platform::sso;

namespace {

std::string localText(const QString& text) {
    return text.toLocal8Bit().toStdString();
}

// The token up to its first zero byte, base64 decoded leniently.
QByteArray decodeServerToken(std::string_view serverToken) {
    const std::size_t end = serverToken.find('\0');
    const std::string_view text = serverToken.substr(0, end);
    return QByteArray::fromBase64(QByteArray(text.data(), static_cast<qsizetype>(text.size())));
}

// The domain's KDCs as the Kerberos configuration names them, else as DNS announces them.
bool domainHasKdc(sso::Provider& provider, const std::string& domain) {
    if (!provider.configuredKdcs(domain).empty()) {
        return true;
    }
    try {
        return !SrvResolver().getHosts("_kerberos._udp." + domain).empty();
    } catch (const tavro::Exception& e) {
        logger->debug("{}", e.what());
        return false;
    }
}

} // namespace

WindowsSSOAuthorization::WindowsSSOAuthorization(std::shared_ptr<sso::Provider> provider)
    : m_provider(std::move(provider)) {}

WindowsSSOAuthorization::~WindowsSSOAuthorization() {
    try {
        freeResources();
    } catch (const std::exception& e) {
        logger->error("{}", e.what());
    }
}

bool WindowsSSOAuthorization::getActiveSSOProfile(std::string& login, std::string& domain) {
    return isKdcDcAccessible(*m_provider) && getDomainAndLogin(*m_provider, login, domain);
}

bool WindowsSSOAuthorization::isKdcDcAccessible(sso::Provider& provider) {
    const std::optional<std::string> domain = provider.domainControllerDomain();
    if (!domain) {
        logger->debug("DC/KDC could not be contacted");
        return false;
    }
    logger->debug("DsGetDcNameA success, domain name DC: {}", *domain);
    if (!domainHasKdc(provider, *domain)) {
        logger->debug("DC/KDC could not be contacted");
        return false;
    }
    logger->debug("DC/KDC is accessible");
    return true;
}

bool WindowsSSOAuthorization::getDomainAndLogin(sso::Provider& provider, std::string& login, std::string& domain) {
    const std::optional<std::string> principal = provider.userPrincipalName();
    if (!principal) {
        logger->debug("GetUserNameExA failed");
        return false;
    }
    std::tie(login, domain) = StringHelper::LoginDomainSplitter{}.split(*principal);
    logger->info("getDomainAndLogin: login '{}', domain '{}'", login, domain);
    return true;
}

int WindowsSSOAuthorization::genFirstToken(std::string_view domain, std::string& token, std::string& error) {
    // A first token asked for again (after a step that needed completion) must not leak the earlier handles.
    freeResources();
    if (m_provider->acquireCredentials(m_credentials) != sso::statusOk) {
        m_credentials = 0;
        error = localText(QObject::tr("AcquireCredentialsHandle failed"));
        return stateFailed;
    }
    m_principalName = "HTTP/" + std::string(domain);
    const int result = genTokenInternal("", token, error);
    if (result >= 0) {
        return result;
    }
    const sso::Handle credentials = std::exchange(m_credentials, 0);
    if (const int32_t status = m_provider->freeCredentials(credentials); status != sso::statusOk) {
        throw tavro::Exception("FreeCredentialHandle() failed. {}", WindowsErrorCode(static_cast<uint32_t>(status)));
    }
    return stateFailed;
}

int WindowsSSOAuthorization::genTokenInternal(std::string_view serverToken, std::string& token, std::string& error) {
    QByteArray input;
    sso::Handle context = 0;
    if (m_state == stateContinue) {
        context = m_context;
        if (!serverToken.empty()) {
            input = decodeServerToken(serverToken);
        }
    }
    std::vector<uint8_t> output;
    const int32_t status = m_provider->initializeContext(
        m_credentials, context, m_principalName,
        std::span(reinterpret_cast<const uint8_t*>(input.constData()), static_cast<std::size_t>(input.size())), output);
    m_context = context;
    if (status < 0) {
        error = localText(QObject::tr("InitializeSecurityContextW failed"));
        return stateFailed;
    }
    if (status != sso::statusCompleteNeeded && status != sso::statusCompleteAndContinue) {
        token = QByteArray(reinterpret_cast<const char*>(output.data()), static_cast<qsizetype>(output.size()))
                    .toBase64()
                    .toStdString();
        m_state = stateContinue;
    }
    if (m_provider->completeToken(m_context, output) != sso::statusOk) {
        error = localText(QObject::tr("CompleteAuthToken failed"));
        m_state = stateFailed;
        return stateFailed;
    }
    return m_state;
}

void WindowsSSOAuthorization::cleanup() {
    freeResources();
}

void WindowsSSOAuthorization::freeResources() {
    std::optional<tavro::Exception> failure;
    if (m_context != 0) {
        if (const int32_t status = m_provider->deleteContext(std::exchange(m_context, 0)); status != sso::statusOk) {
            failure.emplace(tavro::Exception("DeleteSecurityContext() failed. {}",
                                             WindowsErrorCode(static_cast<uint32_t>(status))));
        }
    }
    if (m_credentials != 0) {
        if (const int32_t status = m_provider->freeCredentials(std::exchange(m_credentials, 0));
            status != sso::statusOk && !failure) {
            failure.emplace(
                tavro::Exception("FreeCredentialHandle() failed. {}", WindowsErrorCode(static_cast<uint32_t>(status))));
        }
    }
    m_principalName.clear();
    if (failure) {
        throw *failure;
    }
}
