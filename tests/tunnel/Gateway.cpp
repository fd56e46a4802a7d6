/*
 * Builds the gateway side of a WireGuard tunnel test by running the ip, wg and wireguard-go
 * command-line tools. The constructor creates a namespace and a veth pair into the client's
 * namespace, addresses both ends, then calls start. m_ready is true only if every step succeeded.
 * start launches wireguard-go, waits for its control socket and configures key, port, peer,
 * address and link. kill stops the process, and the destructor kills it, then removes the
 * namespace and the client's veth end.
 */
#include "Gateway.h"

#include "NetTestSupport.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tunneltest {

namespace {

// wg's output ends in a newline, which would otherwise be carried into the keys and into the echo
// below.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

} // namespace

KeyPair makeKeyPair() {
    KeyPair keys;
    keys.privateKey = trimmed(capture("wg genkey"));
    keys.publicKey = trimmed(capture("echo '" + keys.privateKey + "' | wg pubkey"));
    return keys;
}

Gateway::Gateway(const std::string& clientNamespace, const std::string& clientPublicKey)
    : m_clientNamespace(clientNamespace), m_clientPublicKey(clientPublicKey), m_namespace(uniqueName("tvrg")),
      m_interface("wg" + uniqueName("")), m_keys(makeKeyPair()) {
    const std::string c = "ip -n " + m_clientNamespace + " ";
    const std::string g = "ip -n " + m_namespace + " ";
    // The && chain stops at the first failing command, leaving m_ready false; start runs only once
    // both veth ends are up.
    m_ready = run("ip netns add " + m_namespace) == 0 && run(g + "link set lo up") == 0 &&
              run(c + "link add veth0 type veth peer name veth1 netns " + m_namespace) == 0 &&
              run(c + "addr add " + clientUnderlay + "/24 dev veth0") == 0 && run(c + "link set veth0 up") == 0 &&
              run(g + "addr add " + address + "/24 dev veth1") == 0 && run(g + "link set veth1 up") == 0 && start();
}

Gateway::~Gateway() {
    kill();
    // Errors are silenced since a failed constructor may have created neither the namespace nor
    // the link.
    run("ip netns del " + m_namespace + " 2>/dev/null");
    run("ip -n " + m_clientNamespace + " link del veth0 2>/dev/null");
}

bool Gateway::start(const std::string& clientEndpoint) {
    const std::string socketPath = "/var/run/wireguard/" + m_interface + ".sock";
    std::error_code ignored;
    // A leftover socket is removed so the wait below ends only on the one the new process creates.
    std::filesystem::remove(socketPath, ignored);
    // With "exec" the shell replaces itself, so the spawned pid is the command's own and the
    // SIGTERM in kill reaches it.
    std::string command = "exec ip netns exec " + m_namespace + " wireguard-go -f " + m_interface + " >/dev/null 2>&1";
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    if (posix_spawn(&m_pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        m_pid = -1;
        return false;
    }
    // The wait is at most 200 × 10 ms = 2 s. A timeout is not reported here; the wg set below
    // decides the result.
    for (int i = 0; i < 200 && !std::filesystem::exists(socketPath); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string peer = "peer " + m_clientPublicKey + " allowed-ips " + clientTunnelAddress + "/32";
    if (!clientEndpoint.empty()) {
        peer += " endpoint " + clientEndpoint;
    }
    const std::string g = "ip -n " + m_namespace + " ";
    // The private key is passed on stdin through /dev/stdin rather than as a file.
    return run("echo '" + m_keys.privateKey + "' | " + exec() + "wg set " + m_interface +
               " private-key /dev/stdin listen-port " + std::to_string(port) + " " + peer) == 0 &&
           run(g + "addr add " + tunnelAddress + "/24 dev " + m_interface) == 0 &&
           run(g + "link set " + m_interface + " mtu 1420 txqueuelen 10000 up") == 0;
}

void Gateway::kill() {
    // m_pid is -1 after a failed spawn or an earlier kill, so a repeated call does nothing;
    // waitpid reaps the child.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
}

} // namespace tunneltest
