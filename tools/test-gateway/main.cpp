// tavro-test-gateway: the gateway's side of the agent's control channel for process tests and the lab.
// Usage: tavro-test-gateway --config <file.json> [--ca-out <file.pem>]
// Prints "ready" once it listens; runs until SIGTERM or SIGINT.
#include "TestGateway.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <sys/signalfd.h>
#include <unistd.h>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({"config", "Gateway configuration (JSON).", "file"});
    parser.addOption({"ca-out", "Where to write the certification authority's certificate (PEM).", "file"});
    parser.process(app);

    QJsonObject configObject;
    if (parser.isSet("config")) {
        QFile file(parser.value("config"));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(parser.value("config")));
            return 2;
        }
        QJsonParseError error{};
        configObject = QJsonDocument::fromJson(file.readAll(), &error).object();
        if (error.error != QJsonParseError::NoError) {
            std::fprintf(stderr, "bad configuration: %s\n", qPrintable(error.errorString()));
            return 2;
        }
    }

    // SIGTERM and SIGINT end the event loop, so that WireGuard peers and wireguard-go are cleaned up.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    QSocketNotifier stopper(signalFd, QSocketNotifier::Read);
    QObject::connect(&stopper, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

    testgateway::TestGateway gateway(testgateway::GatewayConfig::fromJson(configObject));
    if (parser.isSet("ca-out")) {
        QFile ca(parser.value("ca-out"));
        if (!ca.open(QIODevice::WriteOnly | QIODevice::Truncate) || ca.write(gateway.ca().caPem()) < 0) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(parser.value("ca-out")));
            return 2;
        }
    }
    QString error;
    if (!gateway.start(error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const int status = app.exec();
    ::close(signalFd);
    return status;
}
