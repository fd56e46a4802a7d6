// tavro-gateway-driver: one password authorization against a gateway, as a session would run it: probe, WebSocket,
// second factor, third factor, the WireGuard tunnel the gateway orders, a ping through it, and the release
// ("unauthorize"). For the demo and the lab.
// Usage: tavro-gateway-driver --host <gateway> --login <name> [--password-env VAR] [--code-env VAR]
//                             [--ping <address>]
// The device-certificate store lives under $TAVRO_STATE_DIR.
#include "3fa/ThirdFactor.h"
#include "Crypto.h"
#include "Logger.h"
#include "NGFWAuthorization.h"
#include "Wireguard/Wireguard.h"
#include "Wireguard/WireguardStateNotifier.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonArray>
#include <QProcess>
#include <QTimer>
#include <cstdio>
#include <memory>

namespace {

// Flushes after each line so the driver's lines stay in order with the ping output, which is
// forwarded to the same standard output.
void say(const std::string& text) {
    std::printf("driver: %s\n", text.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    tavro_crypto::keepLibraryUntilExit();
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({"host", "Gateway host or address.", "host"});
    parser.addOption({"login", "Login.", "name", "alice"});
    parser.addOption({"password-env", "Environment variable holding the password.", "name", "TAVRO_PASSWORD"});
    parser.addOption({"code-env", "Environment variable holding the second-factor code.", "name", "TAVRO_2FA_CODE"});
    parser.addOption({"ping", "Address to ping through the tunnel.", "address", "10.8.0.1"});
    parser.addOption({"log-to-stderr", "The engine's log on standard error."});
    parser.process(app);
    // Only --host has no default value, so it is the one option checked by hand; exit code 2 marks
    // a usage error, while 1 below marks a failed run.
    if (!parser.isSet("host")) {
        std::fprintf(stderr, "--host is required\n");
        return 2;
    }
    if (parser.isSet("log-to-stderr")) {
        tavro_logger::setLogToStdErr(true);
    }
    // Secrets come from the environment, never from the command line that `ps` shows.
    const std::string password = qEnvironmentVariable(parser.value("password-env").toUtf8().constData()).toStdString();
    // An unset variable gives an empty string, which is sent as is; nothing here stops the run for
    // a missing password or code.
    const std::string code = qEnvironmentVariable(parser.value("code-env").toUtf8().constData()).toStdString();

    // Opening or creating the device-certificate store comes before any network traffic; if it
    // throws, the program ends with 1.
    try {
        const int initialised = third_factor::readOrCreate("");
        say(fmt::format("device certificate store: {} (state {})", initialised,
                        third_factor_internal::CertificateObject::stateText(third_factor::getState())));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "device certificate store: %s\n", e.what());
        return 1;
    }

    // The exit code: it stays 0 only when the ping succeeds; failure, timeout and a failed ping
    // each set it to 1.
    int status = 0;
    std::shared_ptr<wireguard::Wireguard> tunnel;
    std::unique_ptr<wireguard::WireguardStateNotifier> notifier;
    // The engine is parented to the application but deleted by hand, either after the ping or
    // after the event loop ends.
    auto* engine = new NGFWAuthorization(&app);
    const QUrl host(parser.value("host"));
    // The notifier is reset before the tunnel, so the notifier's own reference to the tunnel and
    // its connections go first.
    auto releaseTunnel = [&] {
        notifier.reset();
        tunnel.reset();
    };

    // The bool overload retries the same host and ignores its argument; the URL overload follows
    // the redirect target instead.
    QObject::connect(engine, qOverload<bool>(&NGFWAuthorization::redirectRequest), engine, [&](bool) {
        say("retrying on the fallback port");
        engine->sendHttpsRequest(host, false);
    });
    QObject::connect(engine, qOverload<const QUrl&>(&NGFWAuthorization::redirectRequest), engine,
                     [&](const QUrl& target) {
                         say("redirected to " + target.toString().toStdString());
                         engine->sendHttpsRequest(target, false);
                     });
    QObject::connect(engine, &NGFWAuthorization::connected, engine, [] { say("control channel open"); });
    // Every prompt is answered with the same code, so a repeated prompt resends it unchanged.
    QObject::connect(engine, &NGFWAuthorization::requested2FACode, engine, [&](const std::string& message) {
        say("second factor asked: " + message);
        engine->send2FACredits(code);
    });
    QObject::connect(engine, &NGFWAuthorization::processing3faCSRSent, engine,
                     [] { say("third factor: certificate request sent"); });
    QObject::connect(engine, &NGFWAuthorization::processing3faCertSent, engine, [] {
        say(fmt::format("third factor: proof sent (store state {})",
                        third_factor_internal::CertificateObject::stateText(third_factor::getState())));
    });
    QObject::connect(engine, &NGFWAuthorization::deleteWireguard, engine, releaseTunnel);
    QObject::connect(
        engine, &NGFWAuthorization::startWireguard, engine,
        [&](const QJsonObject& order, const std::string& secretKey, uint32_t endpoint) {
            say(fmt::format("tunnel ordered: {} via {}:{}", order.value("client_tunnel_ipv4").toString().toStdString(),
                            QHostAddress(endpoint).toString().toStdString(), order.value("server_port").toInt()));
            // Any earlier tunnel is released first, so a second order replaces the first rather
            // than running beside it.
            releaseTunnel();
            try {
                tunnel = wireguard::Wireguard::create(order, secretKey, endpoint);
                tavro_routes::RouteList routes;
                for (const auto& net : order.value("forward_nets").toArray()) {
                    routes.push_back(QHostAddress::parseSubnet(net.toString()));
                }
                // On a route failure, no notifier is made; the tunnel object stays held until the
                // next release.
                if (!tunnel->setRoutes(routes)) {
                    engine->onFailedSetRoutes();
                    return;
                }
            } catch (const std::exception& e) {
                engine->onTunnelCreationFailed(e.what());
                return;
            }
            // Only after the tunnel and its routes are set are its state changes passed on: up
            // completes the data plane, while both down and a network error count as a tunnel
            // error.
            notifier = std::make_unique<wireguard::WireguardStateNotifier>(tunnel);
            QObject::connect(notifier.get(), &wireguard::WireguardStateNotifier::up, engine,
                             &NGFWAuthorization::onWireguardCompleted);
            QObject::connect(notifier.get(), &wireguard::WireguardStateNotifier::down, engine,
                             &NGFWAuthorization::onWireguardError);
            QObject::connect(notifier.get(), &wireguard::WireguardStateNotifier::networkError, engine,
                             &NGFWAuthorization::onWireguardError);
        });
    // Guards against a second data-plane completion starting another ping; only the first one
    // does.
    bool pinged = false;
    QObject::connect(engine, &NGFWAuthorization::dataPlaneCompleted, engine, [&] {
        if (pinged) {
            return;
        }
        pinged = true;
        say("tunnel up; ping " + parser.value("ping").toStdString());
        auto* ping = new QProcess(&app);
        ping->setProcessChannelMode(QProcess::ForwardedChannels);
        // This slot's context is the application, not the engine, so deleting the engine inside it
        // does not cut the connection running it.
        QObject::connect(ping, &QProcess::finished, &app, [&, ping](int exitCode) {
            say(exitCode == 0 ? "ping answered through the tunnel" : "ping failed");
            status = exitCode == 0 ? 0 : 1;
            ping->deleteLater();
            // Releasing the engine while authorized tells the gateway ("unauthorize").
            delete engine;
            // With the pointer null, the delete after the event loop does nothing, so the engine
            // is never deleted twice.
            engine = nullptr;
            releaseTunnel();
            // The quit is delayed by 200 ms so the event loop keeps running for a moment after the
            // release.
            QTimer::singleShot(200, &app, &QCoreApplication::quit);
        });
        // Three echoes 0.3 s apart, each waiting at most 2 s for a reply.
        ping->start("ping", {"-c", "3", "-i", "0.3", "-W", "2", parser.value("ping")});
    });
    QObject::connect(
        engine, &NGFWAuthorization::failed, engine, [&](const std::string& message, qint64 delay, bool permanent) {
            say(fmt::format("attempt ended: {} (retry after {} ms{})", message, delay, permanent ? ", permanent" : ""));
            status = 1;
            releaseTunnel();
            // The quit is queued with a zero delay rather than called directly from inside the
            // engine's signal.
            QTimer::singleShot(0, &app, &QCoreApplication::quit);
        });

    engine->initPasswordAuthorization(parser.value("login").toStdString(), password);
    engine->sendHttpsRequest(host, false);
    // An overall bound on the run; an earlier quit ends the event loop before this timer fires.
    QTimer::singleShot(60000, &app, [&] {
        say("no outcome within 60 s");
        status = 1;
        app.quit();
    });
    app.exec();
    // This covers the failure and timeout paths, where the engine still exists and the tunnel may
    // still be held.
    delete engine;
    releaseTunnel();
    return status;
}
