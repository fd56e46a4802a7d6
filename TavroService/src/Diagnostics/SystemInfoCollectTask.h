#pragma once

#include "CollectTask.h"

#include <QJsonValue>
#include <set>
#include <string>

// "system/system_info.json": the operating system's name, version and build, architecture, vendor, host name
// and DNS configuration; a value no source yields is null, each failed source one warn line.
class SystemInfoCollectTask : public CollectTask {
public:
    struct DNSInfo {
        std::set<std::string> servers;
        std::set<std::string> suffixes;
        bool enabled = false;
    };

    SystemInfoCollectTask();
    bool execute() override;

    static QJsonValue getOSName();
    static QJsonValue getOSVersion();
    static QJsonValue getArchitecture();
    static QJsonValue getBuildNumber();
    static QJsonValue getVendorName();
    static QJsonValue getHostname();
    static DNSInfo getDNSInfo();
};
