/*
 * Returns the certificate path from a freshly loaded CertProfileInfo profile.
 */
#include "3fa/ThirdFactor.h"

#include "CertProfileInfo.h"

namespace third_factor_internal {

std::string deviceProfileCertPath() {
    CertProfileInfo profile;
    profile.load();
    return profile.certPath();
}

} // namespace third_factor_internal
