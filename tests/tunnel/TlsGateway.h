#pragma once

#include <QJsonArray>
#include <QTemporaryDir>
#include <string>
#include <vector>

namespace tunneltest {

// The far end of a TLS tunnel test: a namespace joined to the client's by a veth pair (client 192.168.77.1,
// server 192.168.77.2) running tavro-tls-gateway on port 8443, which bridges the tunnel to 10.9.0.1/24 there.
// Holds the server's certificates (for the name "data.tavro.test" and others) and the client's tunnel
// certificate.
class TlsGateway {
public:
    static constexpr const char* clientUnderlay = "192.168.77.1";
    static constexpr const char* address = "192.168.77.2";
    static constexpr int port = 8443;
    static constexpr const char* host = "data.tavro.test";

    explicit TlsGateway(const std::string& clientNamespace);
    ~TlsGateway();
    TlsGateway(const TlsGateway&) = delete;
    TlsGateway& operator=(const TlsGateway&) = delete;

    bool ready() const { return m_ready; }
    std::string exec() const { return "ip netns exec " + m_namespace + " "; }
    const std::string& namespaceName() const { return m_namespace; }

    // The client's tunnel certificate and key (PEM), as the gateway engine makes them.
    const std::string& clientCertificate() const { return m_clientCert; }
    const std::string& clientKey() const { return m_clientKey; }

    // Which certificate the server presents.
    enum class ServerCertificate { RightName, WrongName, UntrustedIssuer };

    // (Re)starts the server with the given knobs (see the tool's usage); false when it does not come up.
    bool start(const std::vector<std::string>& knobs = {},
               ServerCertificate certificate = ServerCertificate::RightName);
    void stop();

    // What the server recorded, one object per connection.
    QJsonArray record() const;

private:
    std::string path(const char* name) const { return m_dir.filePath(name).toStdString(); }

    std::string m_clientNamespace;
    std::string m_namespace;
    std::string m_tun;
    QTemporaryDir m_dir;
    std::string m_clientCert;
    std::string m_clientKey;
    int m_pid = -1;
    bool m_ready = false;
};

} // namespace tunneltest
