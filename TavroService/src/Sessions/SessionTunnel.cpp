#include "Sessions/SessionTunnel.h"

#include "Exception.h"
#include "LogBudget.h"
#include "Logger.h"
#include "NGFWAuthorization.h"
#include "TLS/TLSConnection.h"
#include "Wireguard/TunnelOrder.h"
#include "Wireguard/Wireguard.h"
#include "Wireguard/WireguardStateNotifier.h"

#include <QJsonArray>
#include <QVariant>

TAVRO_UNIT_LOGGER(logger);

SessionTunnel::SessionTunnel(std::chrono::milliseconds notifierTick) : m_notifierTick(notifierTick) {}

SessionTunnel::~SessionTunnel() {
    releaseAll();
}

tavro_routes::RouteList SessionTunnel::forwardNets(const QJsonObject& config) {
    return tunnel_order::routeList(config.value(QStringLiteral("forward_nets")));
}

bool SessionTunnel::startWireguard(NGFWAuthorization& engine, const QJsonObject& config, const std::string& key,
                                   uint32_t gatewayIPv4, const std::function<void()>& routesRefused) {
    // The tunnel's threads and its notifier take the party open here: every line a datagram, a packet or a
    // state change makes them write is the engine's party's, whoever reached this.
    const LogBudget::Scope scope(engine.logParty());
    releaseAll();
    try {
        m_wireguard = wireguard::Wireguard::create(config, key, gatewayIPv4);
    } catch (const tavro::Exception& e) {
        logger->warn("Unable to create the WireGuard tunnel: {}", e.what());
        engine.onTunnelCreationFailed(e.what());
        return false;
    }
    m_notifier = std::make_unique<wireguard::WireguardStateNotifier>(m_wireguard, nullptr, m_notifierTick);
    QObject::connect(m_notifier.get(), &wireguard::WireguardStateNotifier::up, &engine,
                     &NGFWAuthorization::onWireguardCompleted);
    QObject::connect(m_notifier.get(), &wireguard::WireguardStateNotifier::down, &engine,
                     &NGFWAuthorization::onWireguardError);
    QObject::connect(m_notifier.get(), &wireguard::WireguardStateNotifier::networkError, &engine,
                     &NGFWAuthorization::onWireguardError);
    QObject::connect(m_notifier.get(), &wireguard::WireguardStateNotifier::statisticChanged, &engine,
                     &NGFWAuthorization::onWireguardStatistic);
    if (!m_wireguard->setRoutes(forwardNets(config))) {
        routesRefused();
    }
    return true;
}

bool SessionTunnel::startTls(NGFWAuthorization& engine, const QJsonObject& config, const std::string& certificate,
                             const std::string& key, uint32_t gatewayIPv4, const std::function<void()>& routesRefused) {
    const LogBudget::Scope scope(engine.logParty());
    releaseAll();
    try {
        m_tls = tlsconnection::TLSConnection::create(config, certificate, key, gatewayIPv4);
    } catch (const tavro::Exception& e) {
        logger->warn("Unable to create the TLS tunnel: {}", e.what());
        engine.onTunnelCreationFailed(e.what());
        return false;
    }
    // The tunnel reports from its own thread; each event reaches the engine once, on the event loop.
    const auto once = static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection);
    QObject::connect(m_tls.get(), &tlsconnection::TLSConnection::connected, &engine,
                     &NGFWAuthorization::onTLSConnectionCompleted, once);
    QObject::connect(m_tls.get(), &tlsconnection::TLSConnection::disconnected, &engine,
                     &NGFWAuthorization::onTLSConnectionClosed, once);
    try {
        m_tls->start();
    } catch (const tavro::Exception& e) {
        logger->warn("Unable to start the TLS tunnel: {}", e.what());
        m_tls.reset();
        engine.onTunnelCreationFailed(e.what());
        return false;
    }
    if (!m_tls->setRoutes(forwardNets(config))) {
        routesRefused();
    }
    return true;
}

void SessionTunnel::setRoutes(const tavro_routes::RouteList& routes, const std::function<void()>& routesRefused) {
    if (m_tls && !m_tls->setRoutes(routes)) {
        routesRefused();
    }
    if (m_wireguard && !m_wireguard->setRoutes(routes)) {
        routesRefused();
    }
}

void SessionTunnel::releaseTls() {
    if (m_tls) {
        // The tunnel reports its own end while it is torn down. A tunnel let go of on purpose has not failed: that
        // report would end the attempt as a failure, and the engine would then no longer tell the gateway that
        // the session ends.
        QObject::disconnect(m_tls.get(), nullptr, nullptr, nullptr);
        m_tls.reset();
    }
}

void SessionTunnel::releaseWireguard() {
    m_notifier.reset();
    m_wireguard.reset();
}

void SessionTunnel::releaseAll() {
    releaseTls();
    releaseWireguard();
}
