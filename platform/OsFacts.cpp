/*
 * Gathers operating-system facts from two sources. The first is an emulated registry key read
 * through openRegistryPath. When that key has no ProductName, the facts come instead from the
 * os-release file and uname. current merges them into one answer. The other functions report
 * failure as an empty optional plus the last error. The os-release parser is a small line scanner
 * that keeps four keys.
 */
#include "platform/OsFacts.h"

#include "platform/LastError.h"
#include "platform/Registry.h"

#include <QFile>
#include <cerrno>
#include <sys/utsname.h>

namespace platform::osfacts {

namespace {

constexpr const char* osReleaseFiles[] = {"/etc/os-release", "/usr/lib/os-release"};
// Reading stops at 64 KiB, so a larger file is parsed only up to that point, possibly ending in
// the middle of a line.
constexpr qint64 osReleaseLimit = 64 * 1024;

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// One os-release value: quoted or bare, with backslash escapes inside double quotes.
std::string unquote(std::string_view value) {
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        return std::string(value.substr(1, value.size() - 2));
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
        std::string out;
        for (size_t i = 0; i < value.size(); ++i) {
            // A backslash is dropped and the next character is kept whatever it is, e.g. "a\"b"
            // gives a"b. A lone backslash at the end is kept.
            if (value[i] == '\\' && i + 1 < value.size()) {
                ++i;
            }
            out += value[i];
        }
        return out;
    }
    return std::string(value);
}

} // namespace

bool emulatesWindows() {
    return windowsVersionValue("ProductName").has_value();
}

std::optional<std::string> windowsVersionValue(std::string_view name) {
    const auto settings = openRegistryPath(QString::fromUtf8(windowsVersionKey.data(), windowsVersionKey.size()));
    const QVariant value = settings->value(
        registryValueName(*settings, QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))));
    // An invalid variant means the value or key is missing (FileNotFound). Any value of another
    // type, such as a number, fails with InvalidData.
    if (!value.isValid()) {
        setLastError(win32::FileNotFound);
        return std::nullopt;
    }
    if (value.typeId() != QMetaType::QString) {
        setLastError(win32::InvalidData);
        return std::nullopt;
    }
    return value.toString().toStdString();
}

OsRelease parseOsRelease(std::string_view text) {
    OsRelease release;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        // The last line need not end in a newline: find returns npos, that line is taken whole,
        // and the rest becomes empty.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const auto eq = line.find('=');
        // Only the first '=' splits the line, so a value may itself contain '='. Keys are compared
        // exactly, letter case included.
        if (line.empty() || line.front() == '#' || eq == std::string_view::npos) {
            continue;
        }
        const std::string_view key = line.substr(0, eq);
        const std::string value = unquote(line.substr(eq + 1));
        if (key == "ID") {
            release.id = value;
        } else if (key == "NAME") {
            release.name = value;
        } else if (key == "PRETTY_NAME") {
            release.prettyName = value;
        } else if (key == "VERSION_ID") {
            release.versionId = value;
        }
    }
    return release;
}

std::optional<OsRelease> readOsRelease() {
    uint32_t error = win32::FileNotFound;
    for (const char* path : osReleaseFiles) {
        QFile file(QString::fromUtf8(path));
        if (!file.open(QIODevice::ReadOnly)) {
            // A file that exists but will not open counts as access denied. A later file that is
            // simply missing overwrites that error, so the error reported is the one from the last
            // path tried.
            error = file.exists() ? win32::AccessDenied : win32::FileNotFound;
            continue;
        }
        const QByteArray data = file.read(osReleaseLimit);
        return parseOsRelease(std::string_view(data.constData(), static_cast<size_t>(data.size())));
    }
    setLastError(error);
    return std::nullopt;
}

std::optional<KernelFacts> kernelFacts() {
    utsname names{};
    if (::uname(&names) != 0) {
        setLastErrorFromErrno(errno);
        return std::nullopt;
    }
    return KernelFacts{names.sysname, names.release, names.machine};
}

OsFacts current() {
    OsFacts facts;
    const auto kernel = kernelFacts();
    if (kernel) {
        facts.arch = kernel->machine;
    }
    if (const auto product = windowsVersionValue("ProductName")) {
        facts.windows = true;
        facts.type = "windows";
        facts.name = *product;
        auto version = windowsVersionValue("DisplayVersion");
        // An empty DisplayVersion counts as missing and falls back to CurrentVersion; an empty
        // CurrentBuild does not fall back.
        if (!version || version->empty()) {
            version = windowsVersionValue("CurrentVersion");
        }
        facts.version = version.value_or(std::string());
        auto build = windowsVersionValue("CurrentBuild");
        if (!build) {
            build = windowsVersionValue("CurrentBuildNumber");
        }
        facts.build = build.value_or(std::string());
        facts.kernel = "winnt";
        facts.vendor = "Microsoft";
        return facts;
    }
    // When os-release cannot be read, type, name, version and vendor stay empty, while kernel is
    // still "linux" and build still comes from uname.
    if (const auto release = readOsRelease()) {
        facts.type = release->id;
        facts.name = release->prettyName;
        facts.version = release->versionId;
        facts.vendor = release->name;
    }
    if (kernel) {
        facts.build = kernel->release;
    }
    facts.kernel = "linux";
    return facts;
}

} // namespace platform::osfacts
