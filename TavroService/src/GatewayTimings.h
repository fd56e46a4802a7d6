#pragma once

#include <chrono>

// Every delay of one gateway conversation. The product uses the defaults; tests pass shorter ones to the engine.
struct GatewayTimings {
    // Opening the WebSocket.
    std::chrono::milliseconds openTimeout{30000};
    // Ping period; no pong within one period ends the attempt.
    std::chrono::milliseconds pingInterval{30000};
    // The gateway's answer to an authorization request.
    std::chrono::milliseconds responseTimeout{180000};
    // The probe's transfer limit when other hosts are waiting, and when this is the only one.
    std::chrono::milliseconds probeTimeoutMoreHosts{1000};
    std::chrono::milliseconds probeTimeout{30000};

    // True for the product's values: the timers then run at one-second resolution.
    bool coarse() const;
};
