/*
 * Gathers operating-system facts for the system_info report. execute calls each static getter in
 * turn and stores the values under "data" beside a UTC ISO timestamp. Getters prefer Windows-style
 * version values when platform::osfacts::emulatesWindows() says so, and otherwise read os-release
 * and kernel facts. A getter with no usable source returns null, after each failed source has
 * logged a warn line through errorReport. DNS servers and suffixes come from the resolver
 * configuration, with the registry interface keys as a fallback when it yields no server.
 */
#include "SystemInfoCollectTask.h"

#include "Logger.h"
#include "ProcessExecutor.h"
#include "TaskErrorReport.h"
#include "platform/LastError.h"
#include "platform/Machine.h"
#include "platform/OsFacts.h"
#include "platform/Registry.h"
#include "platform/ResolverConfig.h"

#include <QDateTime>
#include <QJsonArray>
#include <QSettings>

TAVRO_UNIT_LOGGER(logger);

namespace {

// This task's failure reports, under its own logger.
const TaskErrorReport errorReport(logger, "getOSVersion: RegOpenKeyExA");

// No trailing backslash here, because getDNSInfo adds one before each child key name.
constexpr const char* interfacesKey =
    R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces)";
constexpr const char* hostnameProgram = "/bin/hostname";

QJsonValue text(const std::string& value) {
    return QJsonValue(QString::fromStdString(value));
}

// Logs the current last error code and its system message under the label cmd.
void reportLastError(const std::string& cmd) {
    const uint32_t code = platform::getLastError();
    errorReport.report(cmd, static_cast<int>(code), TaskErrorReport::lastErrorText(code));
}

// Each source wrapper returns the value unchanged and only logs on failure; callers decide what an
// empty field means.
std::optional<platform::osfacts::OsRelease> osRelease(const std::string& cmd) {
    auto release = platform::osfacts::readOsRelease();
    if (!release) {
        reportLastError(cmd);
    }
    return release;
}

std::optional<platform::osfacts::KernelFacts> kernel(const std::string& cmd) {
    auto facts = platform::osfacts::kernelFacts();
    if (!facts) {
        reportLastError(cmd);
    }
    return facts;
}

// A windows value, as stored; its failure reported under cmd.
std::optional<std::string> windowsValue(const char* name, const std::string& cmd) {
    auto value = platform::osfacts::windowsVersionValue(name);
    if (!value) {
        reportLastError(cmd);
    }
    return value;
}

// Comma-separated lists of the interface keys; empty parts dropped, each part trimmed.
void addList(const QString& value, std::set<std::string>& into) {
    for (const auto& part : value.split(',', Qt::SkipEmptyParts)) {
        const auto trimmedPart = part.trimmed();
        if (!trimmedPart.isEmpty()) {
            into.insert(trimmedPart.toStdString());
        }
    }
}

// The set's sorted order becomes the array order.
QJsonArray toArray(const std::set<std::string>& values) {
    QJsonArray array;
    for (const auto& value : values) {
        array.append(QString::fromStdString(value));
    }
    return array;
}

} // namespace

SystemInfoCollectTask::SystemInfoCollectTask() : CollectTask("system/system_info.json", "system info") {}

bool SystemInfoCollectTask::execute() {
    QJsonObject document;
    document["ts"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    document["type"] = "system_info";
    QJsonObject data;
    data["os_name"] = getOSName();
    data["os_ver"] = getOSVersion();
    data["arch"] = getArchitecture();
    data["build"] = getBuildNumber();
    data["vendor"] = getVendorName();
    data["hostname"] = getHostname();
    // getDNSInfo is called once, and all three DNS fields come from that one result.
    const auto dns = getDNSInfo();
    data["dns_srv"] = toArray(dns.servers);
    data["dns_sfx"] = toArray(dns.suffixes);
    data["dns_en"] = dns.enabled;
    document["data"] = data;
    m_data = document;
    return true;
}

// Under emulation the ProductName value is used, otherwise PRETTY_NAME from os-release. A readable
// os-release without PRETTY_NAME logs a not-found report, while an unreadable one was already
// logged by osRelease.
QJsonValue SystemInfoCollectTask::getOSName() {
    if (platform::osfacts::emulatesWindows()) {
        const auto value = windowsValue("ProductName", "getOSName: RegOpenKeyExA");
        return value ? text(*value) : QJsonValue(QJsonValue::Null);
    }
    const auto release = osRelease("getOSName: /etc/os-release");
    if (release && !release->prettyName.empty()) {
        return text(release->prettyName);
    }
    if (release) {
        errorReport.report("getOSName: /etc/os-release PRETTY_NAME", static_cast<int>(platform::win32::NotFound),
                           TaskErrorReport::lastErrorText(platform::win32::NotFound));
    }
    return QJsonValue::Null;
}

QJsonValue SystemInfoCollectTask::getOSVersion() {
    // errorReport looks up the version and logs its own failure, so a missing version costs no
    // second report here.
    const auto version = errorReport.getOSVersion();
    return version ? text(*version) : QJsonValue(QJsonValue::Null);
}

QJsonValue SystemInfoCollectTask::getArchitecture() {
    const auto facts = kernel("uname");
    return facts && !facts->machine.empty() ? text(facts->machine) : QJsonValue(QJsonValue::Null);
}

// Under emulation CurrentBuild is preferred; if that read fails, the failure is logged and the
// kernel release string is used instead, so the field can still get a value.
QJsonValue SystemInfoCollectTask::getBuildNumber() {
    if (platform::osfacts::emulatesWindows()) {
        if (const auto value = windowsValue("CurrentBuild", "getBuildNumber: RegOpenKeyExA")) {
            return text(*value);
        }
    }
    const auto facts = kernel("uname");
    return facts && !facts->release.empty() ? text(facts->release) : QJsonValue(QJsonValue::Null);
}

// The vendor is a fixed name under emulation; otherwise it is the os-release NAME field.
QJsonValue SystemInfoCollectTask::getVendorName() {
    if (platform::osfacts::emulatesWindows()) {
        return "Microsoft";
    }
    const auto release = osRelease("getVendorName: /etc/os-release");
    return release && !release->name.empty() ? text(release->name) : QJsonValue(QJsonValue::Null);
}

// An empty computer name logs a general-failure report and then runs /bin/hostname. On exit code 0
// its trimmed stdout is used; otherwise its stderr is logged and null returned.
QJsonValue SystemInfoCollectTask::getHostname() {
    const auto name = platform::computerName();
    if (!name.empty()) {
        return text(name);
    }
    errorReport.report("gethostname", static_cast<int>(platform::win32::GenFailure),
                       TaskErrorReport::lastErrorText(platform::win32::GenFailure));
    QByteArray out;
    QByteArray err;
    const int code = ProcessExecutor::exec(hostnameProgram, {}, &out, &err);
    if (code == 0) {
        return QString::fromUtf8(out).trimmed();
    }
    errorReport.report(hostnameProgram, code, err.toStdString());
    return QJsonValue::Null;
}

// From the resolver configuration only nonblank servers and the single domain are taken; an
// unreadable configuration is logged and leaves both sets empty.
SystemInfoCollectTask::DNSInfo SystemInfoCollectTask::getDNSInfo() {
    DNSInfo info;
    if (const auto config = platform::readResolverConfig()) {
        for (const auto& server : config->servers) {
            if (!server.empty()) {
                info.servers.insert(server);
            }
        }
        if (!config->domain.empty()) {
            info.suffixes.insert(config->domain);
        }
    } else {
        reportLastError("/etc/resolv.conf");
    }
    // The registry keys are scanned only when no server was found. NameServer and DhcpNameServer
    // of every interface key then add servers and SearchList adds suffixes, keeping any resolver
    // domain already found.
    if (info.servers.empty()) {
        // The interface keys the tunnel adapters keep.
        const auto root = platform::openRegistryPath(interfacesKey);
        const auto interfaces = root->childGroups();
        for (const auto& name : interfaces) {
            const auto key = platform::openRegistryPath(QString(interfacesKey) + "\\" + name);
            for (const char* value : {"NameServer", "DhcpNameServer"}) {
                addList(key->value(value).toString(), info.servers);
            }
            addList(key->value("SearchList").toString(), info.suffixes);
        }
    }
    // dns_en is true exactly when either source yielded at least one server.
    info.enabled = !info.servers.empty();
    return info;
}
