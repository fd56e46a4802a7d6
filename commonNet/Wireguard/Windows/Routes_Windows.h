#pragma once

#include <cstdint>

// One IPv4 route through the tunnel interface (addresses in host byte order), metric 0. True when the route is
// there afterwards (an existing one counts); false with the last error set otherwise.
bool addWindowsRoute(uint32_t destination, uint8_t prefixLength, uint32_t nextHop, int interfaceLuid);

// Deletes the first route of the interface with that destination and prefix length (the next hop is not
// compared). False when there is none or the deletion fails.
bool deleteWindowsRoute(uint32_t destination, uint8_t prefixLength, int interfaceLuid);
