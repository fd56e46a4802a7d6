#include "Wireguard/Windows/Routes_Windows.h"

#include "Logger.h"
#include "platform/LastError.h"
#include "platform/Rtnetlink.h"

#include <algorithm>

TAVRO_UNIT_LOGGER(logger);

bool addWindowsRoute(uint32_t destination, uint8_t prefixLength, uint32_t nextHop, int interfaceLuid) {
    logger->trace("addWindowsRoute");
    platform::Ipv4Route row;
    row.destination = destination;
    row.prefixLength = prefixLength;
    row.nextHop = nextHop;
    row.ifIndex = interfaceLuid;
    row.metric = 0;
    const uint32_t status = platform::addIpv4Route(row);
    if (status == platform::win32::Success || status == platform::win32::ObjectAlreadyExists) {
        return true;
    }
    platform::setLastError(status);
    return false;
}

bool deleteWindowsRoute(uint32_t destination, uint8_t prefixLength, int interfaceLuid) {
    logger->trace("deleteWindowsRoute");
    const auto table = platform::ipv4RouteTable();
    if (!table) {
        return false;
    }
    const auto row = std::find_if(table->begin(), table->end(), [&](const platform::Ipv4Route& route) {
        return route.destination == destination && route.prefixLength == prefixLength && route.ifIndex == interfaceLuid;
    });
    if (row == table->end()) {
        platform::setLastError(platform::win32::NotFound);
        return false;
    }
    const uint32_t status = platform::deleteIpv4Route(*row);
    if (status != platform::win32::Success) {
        platform::setLastError(status);
        return false;
    }
    return true;
}
