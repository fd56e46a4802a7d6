/*
 * Windows helpers built on the platform layer, which each throw tavro::Exception with the last
 * error code when the platform call fails. They cover error and GUID text, the conversion between
 * UTF-8 and wide strings, and session, domain, account and process lookups. They also start a
 * program in the active user's session with an environment that names that session, read a
 * session's environment variables and identify a socket peer.
 */
#include "Windows/WinApiHelpers.h"

#include "Logger.h"
#include "OsSpecific.h"
#include "Windows/WinApiHelpersLogger.h"
#include "platform/Accounts.h"
#include "platform/LastError.h"
#include "platform/Machine.h"
#include "platform/PeerCredentials.h"
#include "platform/Processes.h"
#include "platform/Sessions.h"
#include "platform/UserProcess.h"

#include <QString>
#include <fmt/format.h>

static const auto logger = tavro_logger::createLogger(__FILE__);

namespace WinApiHelpers {

namespace sessions = platform::sessions;

// Lets other files log under this file's logger.
const std::shared_ptr<spdlog::logger>& unitLogger() {
    return logger;
}

// Zero gives "No Error" without a system lookup, and a failed lookup gives a fixed text.
std::string winErrorToString(unsigned long code) {
    if (code == 0) {
        return "No Error";
    }
    auto text = platform::systemErrorMessage(static_cast<uint32_t>(code));
    return text ? *text : std::string("Failed to call FormatMessageA");
}

std::string StringFromGUID(const GUID& guid) {
    // Doubled braces print literal braces; the result is upper-case hexadecimal such as
    // {00000001-0002-0003-0405-060708090A0B}.
    return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", guid.Data1,
                       guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                       guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
}

// The first active or connected session in enumeration order, or -1 when there is none. Unlike
// getLoggedInUsers, it does not count disconnected sessions.
int getActiveUserSession() {
    const auto all = sessions::enumerate();
    if (!all) {
        throw tavro::Exception("Failed to call WTSEnumerateSessionsA. {}", WindowsErrorCode());
    }
    for (const auto& session : *all) {
        if (session.state == sessions::State::Active || session.state == sessions::State::Connected) {
            return static_cast<int>(session.id);
        }
    }
    return -1;
}

// Wide text goes through QString to UTF-8, and the empty text skips the conversion.
std::string wideStringToByteString(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const QByteArray bytes = QString::fromWCharArray(text.data(), static_cast<qsizetype>(text.size())).toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

std::wstring byteStringToWideString(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toStdWString();
}

std::pair<std::string, std::string> GetSessionUserNameAndDomain(unsigned long sessionId) {
    const auto session = sessions::find(static_cast<uint32_t>(sessionId));
    if (!session) {
        throw tavro::Exception("Get session user name. {}", WindowsErrorCode());
    }
    return {session->user, session->domain};
}

std::string GetDomainFQDN(const std::string& domain) {
    const auto dnsName = platform::domain::domainControllerDnsName(domain);
    if (!dnsName) {
        throw tavro::Exception("Failed to call DsGetDcNameA. {}", WindowsErrorCode());
    }
    return *dnsName;
}

std::string GetUserSID(std::string_view user, std::string_view domain) {
    const auto account = platform::accounts::lookupAccountName(user, domain);
    if (!account) {
        throw tavro::Exception("Failed to call LookupAccountNameA to get needed buffer size. {}", WindowsErrorCode());
    }
    return account->sid;
}

// Returns false rather than throwing when no session is active or the session has no user token.
// Enumeration failure still throws.
bool launchWindowsProcessAsUser(const std::string& programPath, const std::string& argument) {
    const int sessionId = getActiveUserSession();
    if (sessionId < 0) {
        return false;
    }
    const auto session = sessions::find(static_cast<uint32_t>(sessionId));
    if (!session || !session->uid || session->user.empty()) {
        return false; // no user token for the session
    }
    // The session's environment, and the session the program belongs to.
    std::vector<std::string> entries;
    for (auto& entry : sessions::environmentEntries(session->environment)) {
        // Drops every inherited TAVRO_SESSION_ID entry (a prefix test at position 0), so the
        // process sees exactly the one appended below.
        if (entry.rfind("TAVRO_SESSION_ID=", 0) != 0) {
            entries.push_back(std::move(entry));
        }
    }
    entries.push_back("TAVRO_SESSION_ID=" + std::to_string(session->id));
    return platform::startProcessAsUser(*session->uid, programPath, {argument},
                                        sessions::makeEnvironmentBlock(entries));
}

} // namespace WinApiHelpers

namespace os_specific {

std::wstring getDomainName() {
    const auto dnsName = platform::domain::joinedDomainDnsName();
    if (!dnsName) {
        throw tavro::Exception("Failed to call DsRoleGetPrimaryDomainInformation. {}", WindowsErrorCode());
    }
    return WinApiHelpers::byteStringToWideString(*dnsName);
}

// The names must match exactly, case included, after conversion to wide text; it is true at the
// first match.
bool isProcessExist(std::wstring_view name) {
    const auto processes = platform::listProcesses();
    if (!processes) {
        throw tavro::Exception("Failed to get a process descriptor. {}", WindowsErrorCode());
    }
    for (const auto& process : *processes) {
        if (WinApiHelpers::byteStringToWideString(process.name) == name) {
            return true;
        }
    }
    return false;
}

bool isProcessExist(std::string_view name) {
    return isProcessExist(QString::fromLocal8Bit(name.data(), static_cast<qsizetype>(name.size())).toStdWString());
}

std::string getUserEnviroment(unsigned long long sessionId, std::string_view name) {
    const auto session =
        sessionId <= 0xFFFFFFFFull ? platform::sessions::find(static_cast<uint32_t>(sessionId)) : std::nullopt;
    if (!session || !session->uid || session->user.empty()) {
        // Sets the last error so that the exception text carries a no-token code.
        platform::setLastError(platform::win32::NoToken);
        throw tavro::Exception("Failed to call WTSQueryUserToken. {}", WindowsErrorCode());
    }
    for (const auto& entry : platform::sessions::environmentEntries(session->environment)) {
        const size_t eq = entry.find('=');
        if (eq == std::string::npos) {
            throw tavro::Exception("Failed to parse env block");
        }
        // The name must match the whole text before '=' exactly, and an empty name never matches.
        // The first match wins, and a missing variable gives the same empty text as an empty
        // value.
        if (eq == name.size() && entry.compare(0, eq, name) == 0 && !name.empty()) {
            return entry.substr(eq + 1);
        }
    }
    return {};
}

// Gives the peer's account SID and the session its process belongs to.
PeerIdentity getSocketPeerIdentity(int socketDescriptor) {
    const auto peer = platform::peerCredentials(socketDescriptor);
    if (!peer) {
        throw tavro::Exception("Failed to call GetNamedPipeClientProcessId. {}", WindowsErrorCode());
    }
    // The client asks the same question about itself: both sides give the same answer.
    return PeerIdentity{platform::accounts::accountForUid(peer->uid).sid,
                        platform::sessions::sessionIdOfProcess(peer->pid, peer->uid)};
}

} // namespace os_specific
