// Tunnel orders from the gateway through the pure parse both tunnel kinds use, and the route set they carry.
// Besides the sanitizers: a parse gives an order or a refusal with its text, never both, and an order's DNS texts
// are within their bounds; the route comparator is a strict weak order; the changes from one route list to
// another, applied, give the other.
#include "FuzzInput.h"
#include "Wireguard/Routes.h"
#include "Wireguard/TunnelOrder.h"
#include "platform/LogLine.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <set>

namespace {

using tavro_routes::PairComparator;
using tavro_routes::Route;
using tavro_routes::RouteList;

void checkStrictWeakOrder(const RouteList& routes) {
    const PairComparator less;
    const auto equivalent = [&](const Route& a, const Route& b) { return !less(a, b) && !less(b, a); };
    const std::size_t n = std::min<std::size_t>(routes.size(), 12);
    for (std::size_t i = 0; i < n; ++i) {
        FUZZ_CHECK(!less(routes[i], routes[i]));
        for (std::size_t j = 0; j < n; ++j) {
            FUZZ_CHECK(!(less(routes[i], routes[j]) && less(routes[j], routes[i])));
            for (std::size_t k = 0; k < n; ++k) {
                if (less(routes[i], routes[j]) && less(routes[j], routes[k])) {
                    FUZZ_CHECK(less(routes[i], routes[k]));
                }
                if (equivalent(routes[i], routes[j]) && equivalent(routes[j], routes[k])) {
                    FUZZ_CHECK(equivalent(routes[i], routes[k]));
                }
            }
        }
    }
}

void checkChanges(const RouteList& current, const RouteList& wanted) {
    const auto changes = tavro_routes::routeChanges(current, wanted);
    std::set<Route, PairComparator> held(current.begin(), current.end());
    for (const auto& route : changes.toRemove) {
        FUZZ_CHECK(held.erase(route) == 1);
    }
    for (const auto& route : changes.toAdd) {
        FUZZ_CHECK(held.insert(route).second);
    }
    const std::set<Route, PairComparator> target(wanted.begin(), wanted.end());
    FUZZ_CHECK(held.size() == target.size() &&
               std::equal(held.begin(), held.end(), target.begin(),
                          [](auto& a, auto& b) { return !PairComparator()(a, b) && !PairComparator()(b, a); }));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::setLogLineSink([](std::string_view, platform::LogSeverity, std::string_view) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const uint8_t control = in.byte();
    const uint32_t gateway = in.u32();
    const QByteArray text = QByteArray::fromStdString(in.until('\n'));
    const QByteArray other = QByteArray::fromStdString(in.rest());

    const QJsonObject message = QJsonDocument::fromJson(text).object();
    const auto kind = (control & 1) ? tunnel_order::Kind::Tls : tunnel_order::Kind::Wireguard;
    const tunnel_order::Parsed parsed = tunnel_order::parse(message, kind, gateway);
    FUZZ_CHECK(parsed.order.has_value() != !parsed.refusal.empty());
    // What an accepted order stores in the machine's settings and logs is bounded.
    FUZZ_CHECK(!parsed.order || (parsed.order->dns.size() <= tunnel_order::maxDnsServerTextBytes &&
                                 parsed.order->dnsSuffix.size() <= tunnel_order::maxDnsSuffixTextBytes));
    (void)tunnel_order::hostRefusal(tunnel_order::localText(message, QStringLiteral("host")));

    const RouteList wanted =
        parsed.order ? parsed.order->routes : tunnel_order::routeList(message.value(QStringLiteral("forward_nets")));
    const RouteList current = tunnel_order::routeList(QJsonDocument::fromJson(other).array());
    RouteList all = wanted;
    all.insert(all.end(), current.begin(), current.end());
    checkStrictWeakOrder(all);
    checkChanges(current, wanted);
    (void)tavro_routes::routesToString(all);
    return 0;
}
