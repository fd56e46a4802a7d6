#include "Wireguard/Windows/DNSConfig_Windows.h"

#include "Exception.h"
#include "Logger.h"
#include "StringHelper.h"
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
    // The texts are the gateway's: a log line shows at most the cap of its texts.
    logger->info("Added DNS: {}", StringHelper::bounded(dns));
    if (!dnsSuffix.empty() && !updateDnsSuffix(dnsSuffix)) {
        throw tavro::Exception("Can't update dns suffix configuration");
    }
}

bool DNSConfig::updateNameServer(std::string_view dns) {
    logger->debug("Updating DNS server: {}", StringHelper::bounded(dns));
    return store("NameServer", dns);
}

bool DNSConfig::updateDnsSuffix(std::string_view dnsSuffix) {
    logger->debug("Updating DNS suffix: {}", StringHelper::bounded(dnsSuffix));
    return store("Domain", dnsSuffix);
}

bool DNSConfig::store(const QString& name, std::string_view text) {
    m_settings->setValue(name, fromLocal(text));
    m_settings->sync();
    if (m_settings->status() == QSettings::NoError) {
        return true;
    }
    // The hive refused the write: the value is taken back, so that it does not wait in this process and make
    // every later write of the machine's settings fail with it.
    m_settings->remove(name);
    m_settings->sync();
    return false;
}
