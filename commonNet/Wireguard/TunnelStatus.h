#pragma once

#include "Wireguard/WgStats.h"

namespace wireguard {

// What the state notifier reads of a running tunnel once a second.
class TunnelStatus {
public:
    virtual ~TunnelStatus() = default;
    // 0 no handshake yet, 1 up, 2 network error.
    virtual int getState() const = 0;
    virtual wgstats getWireguardStat() const = 0;
};

} // namespace wireguard
