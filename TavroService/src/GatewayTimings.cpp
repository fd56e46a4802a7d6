#include "GatewayTimings.h"

#include <QString>

bool GatewayTimings::coarse() const {
    const GatewayTimings product;
    return openTimeout == product.openTimeout && pingInterval == product.pingInterval &&
           responseTimeout == product.responseTimeout && probeTimeoutMoreHosts == product.probeTimeoutMoreHosts &&
           probeTimeout == product.probeTimeout;
}

GatewayTimings GatewayTimings::forService() {
    GatewayTimings timings;
    if (qEnvironmentVariable("TAVRO_TEST_SHORT_TIMINGS") != QLatin1String("1")) {
        return timings;
    }
    constexpr int divisor = 50;
    for (auto* delay : {&timings.hostMoveDelay, &timings.deviceRetryFirst, &timings.deviceRetryMax,
                        &timings.deviceStartDelay, &timings.terminalRestart}) {
        *delay /= divisor;
    }
    return timings;
}
