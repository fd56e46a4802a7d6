// tavro-update: runs the service's update download once, as a gateway session would, and prints the outcome.
//   tavro-update URL [CA-FILE]   (CA-FILE: a CA trusted for the TLS connection, like a system CA)
// The package check and the installer come from the machine settings "UpdateTrustAnchor" and "UpdateInstaller".
#include "Logger.h"
#include "UpdateManager.h"

#include <QCoreApplication>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <cstdio>

int main(int argc, char** argv) {
    tavro_logger::setProgramName(argv[0]);
    tavro_logger::setLogToStdErr(true);
    tavro_logger::setLogLevel(LogLevel::debug);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: tavro-update URL [CA-FILE]\n");
        return 2;
    }
    if (args.size() > 2) {
        auto configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificates(QSslCertificate::fromPath(args[2]));
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
    UpdateManager manager(nullptr);
    int result = 1;
    QObject::connect(&manager, &UpdateManager::completed, [&] {
        std::printf("update installer started\n");
        result = 0;
        QCoreApplication::quit();
    });
    QObject::connect(&manager, &UpdateManager::failed, [&](const std::string& reason) {
        std::printf("update failed: %s\n", reason.c_str());
        QCoreApplication::quit();
    });
    manager.start(QUrl(args[1]));
    QCoreApplication::exec();
    return result;
}
