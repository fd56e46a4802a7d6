#include "Wireguard/Windows/DNSConfig_Windows.h"

#include "Exception.h"
#include "Logger.h"
#include "Wireguard/Windows/Tunnel_Windows.h"
#include "platform/Registry.h"

TAVRO_UNIT_LOGGER(logger);

namespace {
QString fromLocal(std::string_view text) {
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}
} // namespace

QString DNSConfig::interfacesKeyPath() {
    return QStringLiteral(R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces)");
}

QString DNSConfig::interfaceKeyPath(const QUuid& interfaceGuid) {
    return interfacesKeyPath() + QLatin1Char('\\') + QString::fromStdString(interfaceGuidText(interfaceGuid));
}

DNSConfig::DNSConfig(std::string_view dns, std::string_view dnsSuffix, const QUuid& interfaceGuid)
    : m_settings(platform::openRegistryPath(interfaceKeyPath(interfaceGuid))) {
    if (!dns.empty() && !updateNameServer(dns)) {
        throw tavro::Exception("Can't update nameservers configuration");
    }
    logger->info("Added DNS: {}", dns);
    if (!dnsSuffix.empty() && !updateDnsSuffix(dnsSuffix)) {
        throw tavro::Exception("Can't update dns suffix configuration");
    }
}

bool DNSConfig::updateNameServer(std::string_view dns) {
    logger->debug("Updating DNS server: {}", dns);
    m_settings->setValue("NameServer", fromLocal(dns));
    m_settings->sync();
    return true;
}

bool DNSConfig::updateDnsSuffix(std::string_view dnsSuffix) {
    logger->debug("Updating DNS suffix: {}", dnsSuffix);
    m_settings->setValue("Domain", fromLocal(dnsSuffix));
    m_settings->sync();
    return true;
}
