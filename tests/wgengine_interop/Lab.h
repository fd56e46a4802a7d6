#pragma once

#include <sys/types.h>

#include <string>

// Network namespaces, commands and processes for tests against a real WireGuard peer.
namespace wglab {

// Runs a shell command; true when it exits with 0. `output` receives its standard output.
bool run(const std::string& command, std::string* output = nullptr);

// Polls `command` every 50 ms until it succeeds or `timeoutMs` passes.
bool waitFor(const std::string& command, int timeoutMs, std::string* output = nullptr);

// A network namespace that exists as long as the object.
class Namespace {
public:
    explicit Namespace(std::string name);
    ~Namespace();
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    const std::string& name() const { return name_; }
    bool valid() const { return valid_; }
    // Prefix that runs a command inside the namespace.
    std::string exec() const { return "ip netns exec " + name_ + " "; }

private:
    std::string name_;
    bool valid_ = false;
};

// A child process, stopped (SIGTERM, then SIGKILL) and reaped when the object goes.
class Process {
public:
    // Starts `argv` with standard output and error appended to `logFile`.
    Process(const char* const argv[], const std::string& logFile);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool running() const { return pid_ > 0; }
    void stop();

private:
    pid_t pid_ = -1;
};

// Creates a TUN device (no packet information header) in `ns`; -1 on failure.
int createTun(const Namespace& ns, const std::string& name);
// Creates a UDP socket in `ns` bound to `localIp` (any port) and connected to `peerIp`:`peerPort`; -1 on failure.
int createUdp(const Namespace& ns, const std::string& localIp, const std::string& peerIp, int peerPort);
// Creates a UDP socket in `ns` bound to `localIp`:`port`, not connected; -1 on failure.
int bindUdp(const Namespace& ns, const std::string& localIp, int port);
// The local port of a bound socket.
int localPort(int fd);

} // namespace wglab
