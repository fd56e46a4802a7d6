// tavro-peer-server <socket path> <count>: listens on a local socket as the service does and reports, for each of
// <count> clients, what the service's peer check and peer identity say about it.
#include "OsSpecific.h"
#include "ProgramSide.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

const ProgramSide thisProgramSide = ProgramSide::Service;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: tavro-peer-server <socket path> <count>\n");
        return 2;
    }
    const std::string path = argv[1];
    const int count = std::atoi(argv[2]);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0) {
        std::perror("tavro-peer-server");
        return 2;
    }
    ::chmod(path.c_str(), 0777); // open to every user, as the service's socket is
    std::printf("listening\n");
    std::fflush(stdout);
    int status = 0;
    for (int i = 0; i < count; ++i) {
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            status = 2;
            break;
        }
        try {
            const bool elevated = os_specific::socketPeerRunsAsAdminGroup(client);
            const auto identity = os_specific::getSocketPeerIdentity(client);
            std::printf("client %s session %lu: %s\n", identity.sid.c_str(), identity.sessionId,
                        elevated ? "elevated, administrator requests accepted"
                                 : "not elevated, administrator requests refused");
        } catch (const std::exception& e) {
            std::printf("client check failed: %s\n", e.what());
            status = 1;
        }
        std::fflush(stdout);
        ::close(client);
    }
    ::close(fd);
    ::unlink(path.c_str());
    return status;
}
