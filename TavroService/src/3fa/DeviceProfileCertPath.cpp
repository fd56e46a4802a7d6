#include "3fa/ThirdFactor.h"

#include "StringHelper.h"
#include "platform/Registry.h"

#include <QCoreApplication>

namespace third_factor_internal {

// The value "localCertificate" of the device-VPN settings group "device" in the service's own settings.
std::string deviceProfileCertPath() {
    const auto settings = platform::openSettings(QSettings::UserScope, QCoreApplication::organizationName(),
                                                 QCoreApplication::applicationName());
    settings->setFallbacksEnabled(false);
    settings->beginGroup(QStringLiteral("device"));
    return StringHelper::fromQString(settings->value(QStringLiteral("localCertificate")).toString());
}

} // namespace third_factor_internal
