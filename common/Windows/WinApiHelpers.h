#pragma once

#include "Exception.h"
#include "platform/DynamicLibrary.h"
#include "platform/Guid.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>

// Free functions over the operating system's sessions, accounts, processes and text conversions. They keep no
// state and may run on any thread.
namespace WinApiHelpers {

// A loaded library's handle (from dlopen).
using HINSTANCE = void*;

// "No Error" for 0; otherwise the system's message for the code, or "Failed to call FormatMessageA" when the
// system has none. Never throws.
std::string winErrorToString(unsigned long code);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case. Never throws.
std::string StringFromGUID(const GUID& guid);

// The first session in enumeration order that is active or connected; -1 when there is none.
int getActiveUserSession();

// Between the ANSI code page (UTF-8 here) and wide text. An empty text converts to an empty text.
std::string wideStringToByteString(std::wstring_view text);
std::wstring byteStringToWideString(std::string_view text);

// (user name, domain name) of a session; the user name is empty when nobody has logged on to it.
std::pair<std::string, std::string> GetSessionUserNameAndDomain(unsigned long sessionId);

// The DNS name of a domain, as its domain controller reports it.
std::string GetDomainFQDN(const std::string& domain);

// The SID text of the account "domain\user".
std::string GetUserSID(std::string_view user, std::string_view domain);

// Starts the program with one argument as the user of the active session, in that session, with the user's
// environment. false when there is no such session or user, or the program cannot be started; the program is
// not waited for.
bool launchWindowsProcessAsUser(const std::string& programPath, const std::string& argument);

// Binds the export `name` of a loaded library to the function object.
template <typename Signature> void loadFunc(std::function<Signature>& target, HINSTANCE module, const char* name) {
    void* address = platform::findExport(module, name);
    if (address == nullptr) {
        throw tavro::Exception("Unable to find function {}. {}", name, WindowsErrorCode());
    }
    target = reinterpret_cast<Signature*>(address);
}

} // namespace WinApiHelpers
