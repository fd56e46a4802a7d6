#pragma once

#include "CollectTask.h"

#include <QString>
#include <optional>
#include <string>
#include <vector>

// "system/routes.json": the IPv4 main routing table read from the kernel, or what "ip -j -4 route show table
// main" prints when that read fails, or the error object of that command.
class RoutesCollectTask : public CollectTask {
public:
    struct RouteInfo {
        std::string destination;
        std::string mask;
        std::optional<std::string> gateway;
        std::optional<std::string> iface;
        int32_t metric = 0;
        std::string type;
    };

    RoutesCollectTask();
    bool execute() override;

    // The name of a Linux route protocol number in the system's route-type names.
    static std::string protocolName(unsigned linuxProtocol);

private:
    bool tryWithNativeApi();
    bool tryWithCLI();
    void serialize(const std::vector<RouteInfo>& routes);
    void serializeCLI(const QString& cmd, const QString& output);
};
