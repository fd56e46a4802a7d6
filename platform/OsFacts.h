#pragma once

#include <optional>
#include <string>
#include <string_view>

// What the operating system says about itself. A machine whose emulated registry holds "ProductName" under the
// Windows version key presents itself as that Windows (tests seed it to exercise the Windows rules); otherwise
// the real facts come from os-release and uname. Nothing here starts a program.
namespace platform::osfacts {

inline constexpr std::string_view windowsVersionKey =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The fields of os-release that the system reports; a missing field is empty.
struct OsRelease {
    std::string id;         // ID, e.g. "debian"
    std::string name;       // NAME, e.g. "Debian GNU/Linux"
    std::string prettyName; // PRETTY_NAME, e.g. "Debian GNU/Linux 12 (bookworm)"
    std::string versionId;  // VERSION_ID, e.g. "12"
};

// The kernel's own facts (uname).
struct KernelFacts {
    std::string sysname; // e.g. "Linux"
    std::string release; // e.g. "6.1.0-18-amd64"
    std::string machine; // e.g. "x86_64"
};

// One answer for every reader. For an emulated Windows: type "windows", name "ProductName", version
// "DisplayVersion" (else "CurrentVersion"), build "CurrentBuild" (else "CurrentBuildNumber"), kernel "winnt",
// vendor "Microsoft". Otherwise: type the os-release ID, name PRETTY_NAME, version VERSION_ID, build the kernel
// release, kernel "linux", vendor the os-release NAME. arch is uname's machine in both cases.
struct OsFacts {
    bool windows = false;
    std::string type;
    std::string name;
    std::string version;
    std::string build;
    std::string kernel;
    std::string vendor;
    std::string arch;
};

// true when the emulated Windows version key holds a "ProductName" text.
bool emulatesWindows();

// A text value of the emulated Windows version key, as stored (the value name's letter case ignored). none with
// the last error 2 when the key or value is missing, 13 when the value is not text.
std::optional<std::string> windowsVersionValue(std::string_view name);

// Parses os-release text: KEY=value lines, values optionally in single or double quotes with the shell's
// backslash escapes inside double quotes; comments and malformed lines are skipped.
OsRelease parseOsRelease(std::string_view text);

// /etc/os-release, else /usr/lib/os-release; none with the last error set when neither can be read.
std::optional<OsRelease> readOsRelease();

// none with the last error set when uname fails.
std::optional<KernelFacts> kernelFacts();

// The combined facts; fields whose source failed are empty.
OsFacts current();

} // namespace platform::osfacts
