/*
 * Builds the network-interface report. execute first reads the link, IPv4 address and IPv4 route
 * tables through the platform rtnetlink wrappers, and runs the configured ip program only when
 * that path returns false. The native path picks one gateway per interface and the default
 * interface from the routes. It then fills one NetworkInterfaceInfo per link of a recorded type,
 * and serialize writes them as the "data" array under the common ts/comp header. Whichever path
 * runs leaves m_data holding the interface array, the raw command output or the command's error
 * object.
 */
#include "NetworkCollectTask.h"

#include "CollectSettings.h"
#include "Logger.h"
#include "ProcessExecutor.h"
#include "TaskErrorReport.h"
#include "platform/LastError.h"
#include "platform/Registry.h"
#include "platform/ResolverConfig.h"
#include "platform/Rtnetlink.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QUuid>
#include <chrono>
#include <fmt/format.h>
#include <map>

TAVRO_UNIT_LOGGER(logger);

namespace {

// This task's failure reports, under its own logger.
const TaskErrorReport errorReport(logger, "RegOpenKeyExA");

// The command text stored in the CLI output object; tryWithCLI passes the same arguments to exec
// separately, so the two must be kept in step.
constexpr const char* cliCommand = "ip -j address show";
// The trailing backslash lets the adapter's braced GUID name be appended directly to form its key
// path.
constexpr const char* interfacesKey =
    R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\)";
// Names links without a GUID of their own: the same link name always gives the same GUID.
const QUuid linkNamespace("{6f1c2f4e-5b7a-4d59-9a53-0e6a2b7d1c84}");

// Only interfaces of these types are recorded.
const std::map<uint32_t, std::string> interfaceTypeNames = {{6, "Ethernet"}, {23, "PPP"},   {24, "Loopback"},
                                                            {53, "Virtual"}, {71, "Wi-Fi"}, {131, "Tunnel"}};

// Maps an operational status number to its name; a number missing from the table becomes text such
// as "Undefined (9)" instead of failing.
std::string statusName(uint32_t status) {
    static const std::map<uint32_t, std::string> names = {
        {1, "Up"},      {2, "Down"},        {3, "Testing"},         {4, "Unknown"},
        {5, "Dormant"}, {6, "Not Present"}, {7, "Lower Layer Down"}};
    const auto name = names.find(status);
    return name != names.end() ? name->second : fmt::format("Undefined ({})", status);
}

// True only for exactly 38 characters with braces at both ends that QUuid also parses: 32 hex
// digits, four dashes and two braces.
bool isBracedGuid(const std::string& text) {
    return text.size() == 38 && text.front() == '{' && text.back() == '}' && !QUuid::fromString(text).isNull();
}

// A link whose alias is a braced GUID keeps that GUID, normalized to uppercase with braces; any
// other link gets a name-based version 5 UUID in the same form, so "name" is always a braced
// uppercase GUID.
std::string adapterName(const platform::LinkInfo& link) {
    if (isBracedGuid(link.alias)) {
        return QUuid::fromString(link.alias).toString(QUuid::WithBraces).toUpper().toStdString();
    }
    return QUuid::createUuidV5(linkNamespace, QString::fromStdString(link.name))
        .toString(QUuid::WithBraces)
        .toUpper()
        .toStdString();
}

// Formats the address as colon-separated uppercase hex pairs, so bytes 0a 1b 2c give "0A:1B:2C";
// an empty or all-zero address yields none, which serialize writes as null.
std::optional<std::string> macText(const std::vector<uint8_t>& bytes) {
    bool allZero = true;
    for (auto byte : bytes) {
        allZero = allZero && byte == 0;
    }
    if (bytes.empty() || allZero) {
        return std::nullopt;
    }
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        text += fmt::format("{}{:02X}", i == 0 ? "" : ":", bytes[i]);
    }
    return text;
}

std::vector<std::string> splitList(const QString& value) {
    std::vector<std::string> out;
    for (const auto& part : value.split(QRegularExpression("[,\\s]+"), Qt::SkipEmptyParts)) {
        out.push_back(part.toStdString());
    }
    return out;
}

// The interface of the best route to 0.0.0.0, taken at the first use in the process.
int defaultInterface(const std::vector<platform::Ipv4Route>& routes) {
    // The static is initialized once per process, so routes passed on later calls are ignored and
    // the first result is returned again.
    static const int index = [&] {
        const platform::Ipv4Route* best = nullptr;
        for (const auto& route : routes) {
            // A default route has prefix length 0 and unicast type; among these the lowest metric
            // wins and ties keep the earlier row, and with none found the index is 0.
            if (route.prefixLength == 0 && route.type == 1 /* RTN_UNICAST */ &&
                (best == nullptr || route.metric < best->metric)) {
                best = &route;
            }
        }
        return best != nullptr ? best->ifIndex : 0;
    }();
    return index;
}

// Empty lists are written as null rather than an empty array, which serialize relies on for the
// ipv4 and DNS fields.
QJsonValue stringsOrNull(const std::vector<std::string>& values) {
    if (values.empty()) {
        return QJsonValue::Null;
    }
    QJsonArray array;
    for (const auto& value : values) {
        array.append(QString::fromStdString(value));
    }
    return array;
}

QJsonValue textOrNull(const std::optional<std::string>& value) {
    return value ? QJsonValue(QString::fromStdString(*value)) : QJsonValue(QJsonValue::Null);
}

} // namespace

NetworkCollectTask::NetworkCollectTask() : CollectTask("system/network.json", "Network") {}

// The CLI fallback runs only when the native read returns false; its result is not checked because
// tryWithCLI stores either the output or an error object in m_data.
bool NetworkCollectTask::execute() {
    if (!tryWithNativeApi()) {
        tryWithCLI();
    }
    return true;
}

std::string NetworkCollectTask::ipToStr(uint32_t address) {
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff);
}

// The timestamp is UTC with second precision, in the form year-month-dayThour:minute:secondZ;
// those 20 characters plus the terminator fit the 32-byte buffer.
QJsonObject NetworkCollectTask::getBaseJsonObject(const char* component) {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    QJsonObject object;
    object["ts"] = stamp;
    object["comp"] = component;
    return object;
}

bool NetworkCollectTask::tryWithNativeApi() {
    // With native reads turned off in the settings, the failure is logged as not supported and
    // execute moves on to the CLI path.
    if (!CollectSettings::nativeReads()) {
        errorReport.report("rtnetlink", static_cast<int>(platform::win32::NotSupported),
                           TaskErrorReport::lastErrorText(platform::win32::NotSupported));
        return false;
    }
    // Each table is read only if the previous read succeeded, so a missing routes value means one
    // of the three reads failed, and the last error code is read straight after.
    const auto links = platform::linkTable();
    const auto addresses = links ? platform::ipv4AddressTable() : std::nullopt;
    const auto routes = addresses ? platform::ipv4RouteTable() : std::nullopt;
    if (!routes) {
        const uint32_t code = platform::getLastError();
        errorReport.report("rtnetlink", static_cast<int>(code), TaskErrorReport::lastErrorText(code));
        return false;
    }
    const int defaultIndex = defaultInterface(*routes);
    const auto resolver = platform::readResolverConfig();
    // Per interface, keeps the next hop of its lowest-metric default route with a nonzero next
    // hop; routes on one interface with metrics 100 and 50 leave the metric-50 gateway.
    std::map<int, std::string> gateways;
    std::map<int, uint32_t> gatewayMetric;
    for (const auto& route : *routes) {
        if (route.prefixLength == 0 && route.nextHop != 0 &&
            (!gateways.contains(route.ifIndex) || route.metric < gatewayMetric[route.ifIndex])) {
            gateways[route.ifIndex] = ipToStr(route.nextHop);
            gatewayMetric[route.ifIndex] = route.metric;
        }
    }

    std::vector<NetworkInterfaceInfo> interfaces;
    for (const auto& link : *links) {
        // Links whose type is not in interfaceTypeNames are left out of the report entirely.
        const auto type = interfaceTypeNames.find(link.ifType);
        if (type == interfaceTypeNames.end()) {
            continue;
        }
        NetworkInterfaceInfo info;
        info.name = adapterName(link);
        info.nameAlias = link.name;
        info.description = link.name;
        info.mac = macText(link.hardwareAddress);
        for (const auto& address : *addresses) {
            if (address.ifIndex == link.index) {
                info.ipv4.push_back(fmt::format("{}/{}", ipToStr(address.address), address.prefixLength));
            }
        }
        if (const auto gateway = gateways.find(link.index); gateway != gateways.end()) {
            info.gateway = gateway->second;
        }
        info.status = statusName(link.operStatus);
        info.ifType = type->second;
        info.mtu = static_cast<int32_t>(link.mtu);
        info.isDefault = link.index == defaultIndex;
        // GUID-named links take DNS values from their own key. Other links get resolver DNS only
        // when they are the default interface; otherwise they keep empty lists, which serialize
        // writes as null.
        if (isBracedGuid(link.alias)) {
            // The tunnel adapter's DNS values live under its interface key.
            const auto key = platform::openRegistryPath(QString(interfacesKey) + QString::fromStdString(info.name));
            info.dnsServers = splitList(key->value("NameServer").toString());
            info.dnsSuffixes = splitList(key->value("Domain").toString());
        } else if (info.isDefault && resolver) {
            for (const auto& server : resolver->servers) {
                if (!server.empty()) {
                    info.dnsServers.push_back(server);
                }
            }
            // The resolver's search list is used when present, and the single domain only when
            // that list is empty.
            info.dnsSuffixes = resolver->search;
            if (info.dnsSuffixes.empty() && !resolver->domain.empty()) {
                info.dnsSuffixes.push_back(resolver->domain);
            }
        }
        interfaces.push_back(std::move(info));
    }
    serialize(interfaces);
    return true;
}

// Runs the configured ip program with JSON output and stores its stdout unparsed on exit code 0.
// Otherwise m_data becomes an error object built from the configured program's command line, the
// exit code and stderr. The success object names the fixed cliCommand text instead.
bool NetworkCollectTask::tryWithCLI() {
    QByteArray out;
    QByteArray err;
    const int code = ProcessExecutor::exec(CollectSettings::ipProgram(), {"-j", "address", "show"}, &out, &err);
    if (code == 0) {
        serializeCLI(cliCommand, QString::fromUtf8(out));
        return true;
    }
    m_data = errorReport.createErrorJson(CollectSettings::ipProgram() + " -j address show", code,
                                         QString::fromUtf8(err).toLocal8Bit().toStdString());
    return false;
}

// Writes one object per interface in collection order; alias and description are decoded from the
// local 8-bit encoding, and unset or empty values become null.
void NetworkCollectTask::serialize(const std::vector<NetworkInterfaceInfo>& interfaces) {
    QJsonArray array;
    for (const auto& info : interfaces) {
        QJsonObject object;
        object["name"] = QString::fromStdString(info.name);
        object["name_alias"] = QString::fromLocal8Bit(info.nameAlias.c_str());
        object["description"] = QString::fromLocal8Bit(info.description.c_str());
        object["mac"] = textOrNull(info.mac);
        object["ipv4"] = stringsOrNull(info.ipv4);
        object["geteway"] = textOrNull(info.gateway);
        object["status"] = QString::fromStdString(info.status);
        object["if_type"] = QString::fromStdString(info.ifType);
        object["mtu"] = info.mtu;
        object["default"] = info.isDefault;
        object["dns_srv"] = stringsOrNull(info.dnsServers);
        object["dns_sfx"] = stringsOrNull(info.dnsSuffixes);
        array.append(object);
    }
    // The array goes under "data" of a header with component "network", replacing whatever m_data
    // held before.
    auto object = getBaseJsonObject("network");
    object["data"] = array;
    m_data = object;
}

// The CLI form keeps the command text and the raw stdout as a single string, without parsing it.
void NetworkCollectTask::serializeCLI(const QString& cmd, const QString& output) {
    auto object = getBaseJsonObject("network");
    object["data"] = QJsonObject{{"cmd", cmd}, {"stdout", output}};
    m_data = object;
}
