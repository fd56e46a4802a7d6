#pragma once

#include <string>
#include <sys/types.h>

namespace tunneltest {

struct KeyPair {
    std::string privateKey;
    std::string publicKey;
};
KeyPair makeKeyPair();

// The gateway side of a tunnel test: a second namespace joined to the client's namespace by a veth pair
// (client 192.168.77.1, gateway 192.168.77.2) with wireguard-go listening on 51820 and the tunnel network
// 10.9.0.0/24 (gateway 10.9.0.1, client 10.9.0.2).
class Gateway {
public:
    static constexpr const char* clientUnderlay = "192.168.77.1";
    static constexpr const char* address = "192.168.77.2";
    static constexpr const char* tunnelAddress = "10.9.0.1";
    static constexpr const char* clientTunnelAddress = "10.9.0.2";
    static constexpr int port = 51820;

    Gateway(const std::string& clientNamespace, const std::string& clientPublicKey);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    bool ready() const { return m_ready; }
    const std::string& publicKey() const { return m_keys.publicKey; }
    const std::string& namespaceName() const { return m_namespace; }
    const std::string& interfaceName() const { return m_interface; }
    std::string exec() const { return "ip netns exec " + m_namespace + " "; }

    // Starts wireguard-go and configures it (with the client's endpoint when one is given).
    bool start(const std::string& clientEndpoint = {});
    void kill();

private:
    std::string m_clientNamespace;
    std::string m_clientPublicKey;
    std::string m_namespace;
    std::string m_interface;
    KeyPair m_keys;
    pid_t m_pid = -1;
    bool m_ready = false;
};

} // namespace tunneltest
