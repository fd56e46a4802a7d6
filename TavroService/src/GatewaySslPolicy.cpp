#include "GatewaySslPolicy.h"

namespace gateway_ssl_policy {

bool ignoreSslErrors() {
    return false;
}

} // namespace gateway_ssl_policy
