/*
 * Implements the lab helpers: shell commands through popen, namespaces made and deleted with the
 * ip tool, child processes started with posix_spawnp, and TUN devices and UDP sockets opened
 * inside a given namespace. Descriptors are created on a short-lived thread that has joined the
 * namespace with setns. The caller's thread therefore never changes namespace, while the
 * descriptor stays tied to the namespace it was made in. Returned descriptors are not closed here;
 * the caller closes them.
 */
#include "Lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace wglab {

bool run(const std::string& command, std::string* output) {
    // 2>&1 merges standard error into what is captured, so `output` holds both streams.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        return false;
    }
    std::string text;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) {
        text += buffer;
    }
    // A command killed by a signal counts as failure, as does any nonzero exit code.
    const int status = pclose(pipe);
    if (output) {
        *output = text;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool waitFor(const std::string& command, int timeoutMs, std::string* output) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The command runs at least once and the deadline is checked only after a failure, so the wait
    // can overrun by one run plus 50 ms.
    while (!run(command, output)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

Namespace::Namespace(std::string name) : name_(std::move(name)) {
    // valid() is true only when the namespace was added and its loopback was brought up.
    valid_ = run("ip netns add " + name_) && run(exec() + "ip link set lo up");
}

Namespace::~Namespace() {
    // Deletes only namespaces this object marked valid.
    if (valid_) {
        run("ip netns del " + name_);
    }
}

namespace {

// Runs `body` on a thread that has entered the namespace; sockets and devices it creates belong there.
bool insideNamespace(const Namespace& ns, const auto& body) {
    bool ok = false;
    // setns changes the namespace of the calling thread only, so a thread made for the purpose
    // leaves the caller's namespace untouched; it ends after body.
    std::thread worker([&] {
        // ip netns add creates the namespace file under /var/run/netns that setns joins through
        // this descriptor.
        const int fd = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        const bool entered = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        if (entered) {
            ok = body();
        }
    });
    // join makes ok and whatever body wrote visible to the caller.
    worker.join();
    return ok;
}

} // namespace

Process::Process(const char* const argv[], const std::string& logFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 is opened on the log in append mode and then copied to 2, so both output
    // streams of the child go to the same file.
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawnp searches PATH for argv[0]; on failure pid_ is -1, so running() reports false
    // and stop() does nothing.
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
    stop();
}

void Process::stop() {
    if (pid_ <= 0) {
        return;
    }
    kill(pid_, SIGTERM);
    // Up to 100 checks 20 ms apart, about 2 s, for the child to exit after SIGTERM, then SIGKILL
    // and a blocking wait.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

int createTun(const Namespace& ns, const std::string& name) {
    int fd = -1;
    insideNamespace(ns, [&] {
        fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        ifreq request{};
        // IFF_NO_PI makes each read or write one bare IP packet with no prefix.
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        // request was zeroed, so copying at most IFNAMSIZ - 1 bytes keeps the name terminated; a
        // longer name is cut short.
        std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
        if (ioctl(fd, TUNSETIFF, &request) != 0) {
            close(fd);
            fd = -1;
        }
        return fd >= 0;
    });
    return fd;
}

int createUdp(const Namespace& ns, const std::string& localIp, const std::string& peerIp, int peerPort) {
    int fd = -1;
    insideNamespace(ns, [&] {
        // The local port stays 0 so the kernel picks one; connect fixes the peer, so send and recv
        // need no address and only that peer's datagrams arrive.
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, localIp.c_str(), &local.sin_addr);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(uint16_t(peerPort));
        inet_pton(AF_INET, peerIp.c_str(), &peer.sin_addr);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
            if (fd >= 0) {
                close(fd);
            }
            fd = -1;
        }
        return fd >= 0;
    });
    return fd;
}

int bindUdp(const Namespace& ns, const std::string& localIp, int port) {
    int fd = -1;
    insideNamespace(ns, [&] {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, localIp.c_str(), &local.sin_addr);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            fd = -1;
        }
        return fd >= 0;
    });
    return fd;
}

int localPort(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    // Converts the port from network byte order; -1 when getsockname fails.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return -1;
    }
    return ntohs(address.sin_port);
}

} // namespace wglab
