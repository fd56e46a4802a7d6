// What one change of many routes costs the service: an order of n routes replaced whole by another of n routes
// through the tunnel's routes, against the kernel doing the same n deletions and n additions from one `ip -batch`
// in the same namespace, right after. A second form has the machine hold every other network of the new order
// on another interface, so that the tunnel takes those as their halves. Each size runs in a network namespace of
// its own, which goes with the process. Needs root.
//
//   bench_routes [n...]      (default 1000 5000 10000)
#include "Wireguard/Routes.h"
#include "Wireguard/Windows/Tunnel_Windows.h"

#include <QHostAddress>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sched.h>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using tavro_routes::RouteList;

RouteList order(uint32_t base, std::size_t count) {
    RouteList routes;
    for (uint32_t i = 0; i < count; ++i) {
        routes.emplace_back(QHostAddress(base + (i << 8)), 24);
    }
    return routes;
}

std::string text(const tavro_routes::Route& route) {
    return route.first.toString().toStdString() + "/" + std::to_string(route.second);
}

bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// Runs `ip -batch` on the lines; its time in seconds, negative when it failed.
double batch(const QTemporaryDir& dir, const std::string& lines) {
    const std::string path = dir.filePath("batch").toStdString();
    std::ofstream(path) << lines;
    const auto start = Clock::now();
    const bool ok = run("ip -batch " + path);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return ok ? seconds : -1;
}

double timed(tavro_routes::TunnelRoutes& routes, const RouteList& list) {
    const auto start = Clock::now();
    if (!routes.set(list)) {
        std::fprintf(stderr, "the routes were not applied\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One size in a fresh namespace: the agent's replacement and the kernel's, in seconds.
std::pair<double, double> measure(const QTemporaryDir& dir, std::size_t count, bool machineHoldsHalf) {
    if (::unshare(CLONE_NEWNET) != 0 || !run("ip link set lo up") ||
        !run("ip link add veth0 type veth peer name veth1 && ip addr add 192.168.77.1/24 dev veth0 && "
             "ip link set veth0 up && ip link set veth1 up && ip route add default via 192.168.77.254 dev veth0")) {
        std::fprintf(stderr, "no namespace for the benchmark (root needed)\n");
        std::exit(1);
    }
    const RouteList first = order(0x0b000000u, count);
    const RouteList second = order(0x0c000000u, count);
    const RouteList third = order(0x0d000000u, count);
    if (machineHoldsHalf) {
        std::string lines;
        for (std::size_t i = 0; i < count; i += 2) {
            lines += "route add " + text(second[i]) + " via 192.168.77.254 dev veth0\n";
        }
        if (batch(dir, lines) < 0) {
            std::exit(1);
        }
    }
    Tunnel adapter(0x0a090002u, 24);
    double agent = 0;
    {
        tavro_routes::TunnelRoutes routes(adapter, 0);
        timed(routes, first);
        agent = timed(routes, second);
    }
    // The same amount of change by the kernel alone: the tunnel's routes to the first order's networks, which the
    // agent's routes object left behind, replaced by routes to a third.
    std::string lines;
    for (const auto& route : first) {
        lines += "route del " + text(route) + " dev " + Tunnel::adapterName + "\n";
    }
    for (const auto& route : third) {
        lines += "route add " + text(route) + " via 10.9.0.2 dev " + Tunnel::adapterName + "\n";
    }
    // The agent's object is gone but its routes stay with the adapter: put the first order back for the deletions.
    std::string restore;
    for (const auto& route : first) {
        restore += "route replace " + text(route) + " via 10.9.0.2 dev " + Tunnel::adapterName + "\n";
    }
    if (batch(dir, restore) < 0) {
        std::exit(1);
    }
    const double kernel = batch(dir, lines);
    if (kernel < 0) {
        std::exit(1);
    }
    return {agent, kernel};
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) {
        sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    }
    if (sizes.empty()) {
        sizes = {1000, 5000, 10000};
    }
    QTemporaryDir dir;
    if (!dir.isValid()) {
        return 1;
    }
    qputenv("TAVRO_STATE_DIR", dir.filePath("state").toLocal8Bit());
    std::printf("build %s\n", TAVRO_BUILD_TYPE);
    std::printf("%-8s %-22s %12s %12s %8s\n", "routes", "form", "agent s", "ip -batch s", "ratio");
    for (const bool half : {false, true}) {
        for (const std::size_t count : sizes) {
            const auto [agent, kernel] = measure(dir, count, half);
            std::printf("%-8zu %-22s %12.3f %12.3f %8.2f\n", count, half ? "half held elsewhere" : "plain", agent,
                        kernel, agent / kernel);
            std::fflush(stdout);
        }
    }
    return 0;
}
