// tavro-test-download: serves a folder to the agent's update download over TLS, as the gateway would, for the
// demo and manual checks. Runs until killed.
//   tavro-test-download ROOT CERT KEY ADDRESS PORT [mqtt]
#include "DownloadListener.h"
#include "DownloadResponder.h"

#include <QCoreApplication>
#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 6) {
        std::fprintf(stderr, "usage: tavro-test-download ROOT CERT KEY ADDRESS PORT [mqtt]\n");
        return 2;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(QSslCertificate::fromPath(args[2]).value(0));
    QFile keyFile(args[3]);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(args[3]));
        return 1;
    }
    configuration.setPrivateKey(QSslKey(&keyFile, QSsl::Ec));
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    if (args.size() > 6 && args[6] == "mqtt") {
        configuration.setAllowedNextProtocols({"mqtt"});
    }
    testgateway::DownloadResponder responder(args[1]);
    testgateway::DownloadListener listener(&responder, configuration);
    if (!listener.listen(QHostAddress(args[4]), static_cast<quint16>(args[5].toUInt()))) {
        std::fprintf(stderr, "cannot listen: %s\n", qPrintable(listener.errorString()));
        return 1;
    }
    std::printf("listening on %s:%s\n", qPrintable(args[4]), qPrintable(args[5]));
    std::fflush(stdout);
    return QCoreApplication::exec();
}
