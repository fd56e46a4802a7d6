/*
 * Forwards the question to the service's argument singleton, read again on every call.
 */
#include "GatewaySslPolicy.h"

#include "BaseArgs.h"

namespace gateway_ssl_policy {

bool ignoreSslErrors() {
    return ServiceArgs::getInstance()->isIgnoreSslErrors();
}

} // namespace gateway_ssl_policy
