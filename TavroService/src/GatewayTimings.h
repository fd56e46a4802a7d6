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

    // The sessions around the engine.
    // A later move to another host within one attempt (the first round over the hosts goes at once).
    std::chrono::milliseconds hostMoveDelay{1000};
    // The device VPN's retries: doubling from the first to the last value.
    std::chrono::milliseconds deviceRetryFirst{5000};
    std::chrono::milliseconds deviceRetryMax{160000};
    // From the end of a user's attempt to the device VPN's next start.
    std::chrono::milliseconds deviceStartDelay{15000};
    // From a terminal server's failure to its next attempt.
    std::chrono::milliseconds terminalRestart{20000};
    // The tunnel notifier's tick.
    std::chrono::milliseconds notifierTick{1000};
    // The least time from the start of one user attempt to the next, whichever session and client start them: a
    // client that asks in a loop costs the log what a person clicking Connect and Disconnect would. Not shortened
    // by the test variable below.
    std::chrono::milliseconds attemptInterval{1000};

    // True for the product's values: the timers then run at one-second resolution.
    bool coarse() const;

    // The product's values, or the sessions' delays divided by 50 when the test-only variable
    // "TAVRO_TEST_SHORT_TIMINGS" is "1" (the lab and the service's tests).
    static GatewayTimings forService();
};
