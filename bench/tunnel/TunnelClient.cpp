// Brings up one WireGuard tunnel to a gateway and holds it until SIGINT or SIGTERM.
// Usage: tavro_tunnel_client <private key> <gateway public key> <gateway IPv4> <port> <address/prefix>
//        [network/prefix...] [--terminal <session id>=<virtual IPv4>...]
// With --terminal it runs as a terminal server: each session's connections leave under its virtual address.
#include "Logger.h"
#include "Terminal/ConnectionInterceptor.h"
#include "Terminal/TerminalTablesManager.h"
#include "Wireguard/Wireguard.h"

#include <arpa/inet.h>
#include <memory>

#include <QCoreApplication>
#include <QHostAddress>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

// Takes five positional arguments, then treats each later one as a network route, except
// --terminal, which consumes the argument after it as a session mapping.
int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: %s <private key> <gateway public key> <gateway IPv4> <port> <address/prefix> "
                     "[network/prefix...]\n",
                     argv[0]);
        return 2;
    }
    // Blocked before any worker starts, so that only sigwait below takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    QCoreApplication app(argc, argv);
    tavro_logger::setLogToStdErr(true);

    // The DNS fields are left empty. A port that QString::toInt cannot parse becomes 0.
    const QJsonObject order{{"client_tunnel_ipv4", argv[5]},
                            {"public_key", argv[2]},
                            {"server_port", QString(argv[4]).toInt()},
                            {"dns_ipv4", ""},
                            {"dns_suffix", ""}};
    try {
        auto tunnel = wireguard::Wireguard::create(order, argv[1], QHostAddress(argv[3]).toIPv4Address());
        tavro_routes::RouteList routes;
        auto& tables = Terminal::TerminalTablesManager::getInstance();
        QSharedPointer<ConnectionInterceptor> interceptor;
        for (int i = 6; i < argc; ++i) {
            if (std::string(argv[i]) == "--terminal" && i + 1 < argc) {
                const QStringList user = QString(argv[++i]).split('=');
                tables.addVirtualIP(user.value(0).toULong(), htonl(QHostAddress(user.value(1)).toIPv4Address()));
                if (!interceptor) {
                    tables.setSourceIP(htonl(QHostAddress(QString(argv[5]).section('/', 0, 0)).toIPv4Address()));
                    tables.setIsTerminalMode(true);
                    interceptor = ConnectionInterceptor::create();
                }
                continue;
            }
            const auto subnet = QHostAddress::parseSubnet(argv[i]);
            routes.emplace_back(subnet.first, subnet.second);
        }
        // Routes are applied only when any were given. A failure exits before the wait.
        if (!routes.empty() && !tunnel->setRoutes(routes)) {
            std::fprintf(stderr, "setting the routes failed\n");
            return 1;
        }
        // Polls up to 100 times at 50 ms, about 5 seconds, for getState to return 1.
        for (int i = 0; i < 100 && tunnel->getState() != 1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The tunnel is held either way, even without a handshake.
        std::printf("%s\n", tunnel->getState() == 1 ? "up" : "no handshake yet");
        std::fflush(stdout);
        int signal = 0;
        // Because the signals were blocked, they end up here instead of terminating the process,
        // so the statistics below still get printed.
        sigwait(&stopSignals, &signal);
        // The counters are read while the tunnel still exists, before it leaves scope at the end
        // of the try block.
        const wireguard::wgstats stats = tunnel->getWireguardStat();
        std::printf("sent %llu bytes, received %llu bytes\n", static_cast<unsigned long long>(stats.tx_bytes),
                    static_cast<unsigned long long>(stats.rx_bytes));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
