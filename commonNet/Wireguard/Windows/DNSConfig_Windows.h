#pragma once

#include <QSettings>
#include <QUuid>
#include <memory>
#include <string_view>

// The DNS server and suffix of one tunnel interface, written into the interface's registry key when the tunnel
// is built. Nothing is removed when the object goes.
class DNSConfig {
public:
    // Throws tavro::Exception "Can't update nameservers configuration" / "Can't update dns suffix configuration".
    DNSConfig(std::string_view dns, std::string_view dnsSuffix, const QUuid& interfaceGuid);
    DNSConfig(const DNSConfig&) = delete;
    DNSConfig& operator=(const DNSConfig&) = delete;

    bool updateNameServer(std::string_view dns);
    bool updateDnsSuffix(std::string_view dnsSuffix);

    // The key of every interface's TCP/IP values, and one interface's key below it.
    static QString interfacesKeyPath();
    static QString interfaceKeyPath(const QUuid& interfaceGuid);

private:
    // Writes one value; false when the settings refused it (the value is then not kept).
    bool store(const QString& name, std::string_view text);

    std::unique_ptr<QSettings> m_settings;
};
