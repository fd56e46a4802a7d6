// Brings up one TLS packet tunnel to a data server and holds it until SIGINT or SIGTERM (or until the tunnel
// ends). Prints "up" once connected.
// Usage: tavro_tls_client <certificate PEM file> <key PEM file> <host> <server IPv4> <port> <address/prefix>
//        [network/prefix...]
#include "Logger.h"
#include "TLS/TLSConnection.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <pthread.h>

namespace {

std::string readFile(const char* path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr,
                     "usage: %s <certificate PEM> <key PEM> <host> <server IPv4> <port> <address/prefix> "
                     "[network/prefix...]\n",
                     argv[0]);
        return 2;
    }
    // Blocked before any worker starts, so that only sigwait below takes them; the tunnel's end raises SIGTERM.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    QCoreApplication app(argc, argv);
    tavro_logger::setLogToStdErr(true);
    const QJsonObject order{{"client_tunnel_ipv4", argv[6]},
                            {"server_port", QString(argv[5]).toInt()},
                            {"host", argv[3]},
                            {"dns_ipv4", ""},
                            {"dns_suffix", ""}};
    try {
        auto tunnel = tlsconnection::TLSConnection::create(order, readFile(argv[1]), readFile(argv[2]),
                                                           QHostAddress(argv[4]).toIPv4Address(), argv[3]);
        const pthread_t mainThread = pthread_self();
        std::atomic<bool> ended{false};
        QObject::connect(tunnel.get(), &tlsconnection::TLSConnection::connected, [] {
            std::printf("up\n");
            std::fflush(stdout);
        });
        QObject::connect(tunnel.get(), &tlsconnection::TLSConnection::disconnected, [&ended, mainThread] {
            ended.store(true);
            pthread_kill(mainThread, SIGTERM);
        });
        tavro_routes::RouteList routes;
        for (int i = 7; i < argc; ++i) {
            const auto subnet = QHostAddress::parseSubnet(argv[i]);
            routes.emplace_back(subnet.first, subnet.second);
        }
        if (!routes.empty() && !tunnel->setRoutes(routes)) {
            std::fprintf(stderr, "setting the routes failed\n");
            return 1;
        }
        tunnel->start();
        int signal = 0;
        sigwait(&stopSignals, &signal);
        if (ended.load()) {
            std::printf("ended\n");
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
