/*
 * Builds the IPv4 routing report along the same lines as the network task. The native path reads
 * the link table for interface names and the route table through rtnetlink, converting each row
 * into a RouteInfo. If either read fails or native reads are turned off, execute runs the ip
 * program for the main table instead. Each outcome lands in m_data under a "routes" header from
 * NetworkCollectTask::getBaseJsonObject: the route array, the raw command output or the command's
 * error object.
 */
#include "RoutesCollectTask.h"

#include "CollectSettings.h"
#include "Exception.h"
#include "Logger.h"
#include "NetworkCollectTask.h"
#include "ProcessExecutor.h"
#include "TaskErrorReport.h"
#include "platform/LastError.h"
#include "platform/Rtnetlink.h"

#include <QJsonArray>
#include <fmt/format.h>
#include <map>

TAVRO_UNIT_LOGGER(logger);

namespace {

// This task's failure reports, under its own logger.
const TaskErrorReport errorReport(logger, "RegOpenKeyExA");

// Command text stored in the CLI output object; it must match the arguments passed to exec in
// tryWithCLI.
constexpr const char* cliCommand = "ip -j -4 route show table main";

std::string prefixToMask(unsigned prefixLength) {
    const uint32_t mask = prefixLength == 0 ? 0 : ~uint32_t{0} << (32 - prefixLength);
    return NetworkCollectTask::ipToStr(mask);
}

} // namespace

RoutesCollectTask::RoutesCollectTask() : CollectTask("system/routes.json", "Routes") {}

// The CLI fallback runs only when the native path returns false, and it stores either output or an
// error object in m_data.
bool RoutesCollectTask::execute() {
    if (!tryWithNativeApi()) {
        tryWithCLI();
    }
    return true;
}

// Translates the Linux number through platform::systemRouteProtocol, then looks the result up in
// the name table; if either step finds nothing, the result is "Unknown protocol: (n)" with the
// Linux number.
std::string RoutesCollectTask::protocolName(unsigned linuxProtocol) {
    static const std::map<uint32_t, std::string> names = {{1, "Other"},
                                                          {2, "Local"},
                                                          {3, "Static"},
                                                          {4, "ICMP"},
                                                          {5, "EGP"},
                                                          {6, "GGP"},
                                                          {7, "HELLO"},
                                                          {8, "RIP"},
                                                          {9, "IS-IS"},
                                                          {10, "ES-IS"},
                                                          {11, "CISCO"},
                                                          {12, "BBN"},
                                                          {13, "OSPF"},
                                                          {14, "BGP"},
                                                          {10002, "AUTOSTATIC"},
                                                          {10006, "STATIC"},
                                                          {10007, "STATIC_NON_DOD"}};
    // Linux numbers differ from the system's (Linux 14 is not BGP): a Linux number without a counterpart is
    // reported as it is.
    const auto protocol = platform::systemRouteProtocol(static_cast<uint8_t>(linuxProtocol));
    if (!protocol || !names.contains(*protocol)) {
        return fmt::format("Unknown protocol: ({})", linuxProtocol);
    }
    return names.at(*protocol);
}

bool RoutesCollectTask::tryWithNativeApi() {
    // Uses the same settings gate as the network task, logged under the forwarding-table message.
    if (!CollectSettings::nativeReads()) {
        errorReport.report("Failed to retrieve IP forwarding table: rtnetlink",
                           static_cast<int>(platform::win32::NotSupported),
                           TaskErrorReport::lastErrorText(platform::win32::NotSupported));
        return false;
    }
    // The link table is read first, only to map interface indexes to names; its failure ends the
    // native path before the route table is read.
    const auto links = platform::linkTable();
    if (!links) {
        const uint32_t code = platform::getLastError();
        errorReport.report("Failed to get adapters addresses: rtnetlink", static_cast<int>(code),
                           TaskErrorReport::lastErrorText(code));
        return false;
    }
    // Links with an empty name are skipped, so their routes get a null "iface"; for a repeated
    // index, emplace keeps the first name.
    std::map<int, std::string> names;
    for (const auto& link : *links) {
        if (!link.name.empty()) {
            names.emplace(link.index, link.name);
        }
    }
    const auto table = platform::ipv4RouteTable();
    if (!table) {
        const uint32_t code = platform::getLastError();
        errorReport.report("Failed to retrieve IP forwarding table: rtnetlink", static_cast<int>(code),
                           TaskErrorReport::lastErrorText(code));
        return false;
    }
    std::vector<RouteInfo> routes;
    for (const auto& row : *table) {
        // A prefix length above 32 throws instead of falling back, leaving the exception to
        // execute's caller; the check also keeps prefixToMask's shift in range.
        if (row.prefixLength > 32) {
            throw tavro::Exception("Incorrect prefix length {}", row.prefixLength);
        }
        RouteInfo route;
        route.destination = NetworkCollectTask::ipToStr(row.destination);
        route.mask = prefixToMask(row.prefixLength);
        route.gateway = NetworkCollectTask::ipToStr(row.nextHop);
        if (const auto name = names.find(row.ifIndex); name != names.end()) {
            route.iface = name->second;
        }
        // The metric is cast to signed 32-bit for the JSON integer.
        route.metric = static_cast<int32_t>(row.metric);
        route.type = protocolName(row.protocol);
        routes.push_back(std::move(route));
    }
    serialize(routes);
    return true;
}

// Runs the configured ip program for IPv4 routes of the main table; exit code 0 stores its stdout
// unparsed, any other code stores an error object built from the command line, code and stderr.
bool RoutesCollectTask::tryWithCLI() {
    QByteArray out;
    QByteArray err;
    const int code =
        ProcessExecutor::exec(CollectSettings::ipProgram(), {"-j", "-4", "route", "show", "table", "main"}, &out, &err);
    if (code == 0) {
        serializeCLI(cliCommand, QString::fromUtf8(out));
        return true;
    }
    m_data = errorReport.createErrorJson(CollectSettings::ipProgram() + " -j -4 route show table main", code,
                                         QString::fromUtf8(err).toLocal8Bit().toStdString());
    return false;
}

// Writes one object per route in table order; an unset gw or iface becomes null, and iface is
// decoded from the local 8-bit encoding.
void RoutesCollectTask::serialize(const std::vector<RouteInfo>& routes) {
    QJsonArray array;
    for (const auto& route : routes) {
        QJsonObject object;
        object["dst"] = QString::fromStdString(route.destination);
        object["mask"] = QString::fromStdString(route.mask);
        object["gw"] = route.gateway ? QJsonValue(QString::fromStdString(*route.gateway)) : QJsonValue::Null;
        object["iface"] = route.iface ? QJsonValue(QString::fromLocal8Bit(route.iface->c_str())) : QJsonValue::Null;
        object["metric"] = route.metric;
        object["r_type"] = QString::fromStdString(route.type);
        array.append(object);
    }
    auto object = NetworkCollectTask::getBaseJsonObject("routes");
    object["data"] = array;
    m_data = object;
}

void RoutesCollectTask::serializeCLI(const QString& cmd, const QString& output) {
    auto object = NetworkCollectTask::getBaseJsonObject("routes");
    object["data"] = QJsonObject{{"cmd", cmd}, {"stdout", output}};
    m_data = object;
}
