/*
 * True only when the five engine delays equal those of a default-constructed GatewayTimings; the
 * session delays are not compared.
 */
#include "GatewayTimings.h"

bool GatewayTimings::coarse() const {
    const GatewayTimings product;
    return openTimeout == product.openTimeout && pingInterval == product.pingInterval &&
           responseTimeout == product.responseTimeout && probeTimeoutMoreHosts == product.probeTimeoutMoreHosts &&
           probeTimeout == product.probeTimeout;
}
