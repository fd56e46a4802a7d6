#pragma once

#include "CollectTask.h"

#include <QString>
#include <optional>
#include <string>
#include <vector>

// "system/network.json": the network interfaces read from the kernel, or what "ip -j address show" prints when
// that read fails, or the error object of that command.
class NetworkCollectTask : public CollectTask {
public:
    struct NetworkInterfaceInfo {
        std::string name;
        std::string nameAlias;
        std::string description;
        std::optional<std::string> mac;
        std::vector<std::string> ipv4;
        std::optional<std::string> gateway;
        std::string status;
        std::string ifType;
        int32_t mtu = 0;
        bool isDefault = false;
        std::vector<std::string> dnsServers;
        std::vector<std::string> dnsSuffixes;
    };

    NetworkCollectTask();
    bool execute() override;

    static QJsonObject getBaseJsonObject(const char* component);
    // The text of an IPv4 address given in host byte order.
    static std::string ipToStr(uint32_t address);

private:
    bool tryWithNativeApi();
    bool tryWithCLI();
    void serialize(const std::vector<NetworkInterfaceInfo>& interfaces);
    void serializeCLI(const QString& cmd, const QString& output);
};
