#pragma once

#include <QString>
#include <QStringList>

namespace testgateway {

// The gateway's WireGuard end: wireguard-go on 51820 with 10.8.0.1/24, peers added per agent and removed when
// its control connection ends; the terminal users' virtual addresses (10.8.1.0/24) are routed through it too.
// Needs root; runs in the given namespace (empty: the caller's).
class WireguardPeer {
public:
    static constexpr int port = 51820;
    static constexpr const char* address = "10.8.0.1";
    static constexpr const char* terminalNetwork = "10.8.1.0/24";

    explicit WireguardPeer(QString netns);
    ~WireguardPeer();
    WireguardPeer(const WireguardPeer&) = delete;
    WireguardPeer& operator=(const WireguardPeer&) = delete;

    bool start(QString& error);
    QString publicKey() const { return m_publicKey; }
    QString interfaceName() const { return m_interface; }

    bool addPeer(const QString& publicKey, const QString& allowedIp);
    bool removePeer(const QString& publicKey);
    // Replaces the peer's allowed addresses (each "address/prefix").
    bool setAllowedIps(const QString& publicKey, const QStringList& allowedIps);

private:
    int run(const QString& command, const QByteArray& input = {}, QByteArray* output = nullptr) const;

    QString m_netns;
    QString m_interface;
    QString m_publicKey;
    qint64 m_pid = -1;
};

} // namespace testgateway
