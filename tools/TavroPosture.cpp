// tavro-posture: hosts one posture coordinator, hands it the requests of a file (one JSON object per line, or
// the whole file as one object) as the gateway engine would, the next one after each report, and prints every
// report as one line of JSON.
#include "Exception.h"
#include "Logger.h"
#include "Windows/RegistryHelper.h"
#include "Ztna/ZtnaHandler.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QTimer>
#include <cstdio>

namespace {

// The requests of the file: a single JSON object, or one object per non-empty line.
std::vector<QJsonObject> readRequests(const QString& path) {
    QFile file;
    const bool opened =
        path == u"-" ? file.open(stdin, QIODevice::ReadOnly) : (file.setFileName(path), file.open(QIODevice::ReadOnly));
    if (!opened) {
        throw tavro::Exception("cannot read {}: {}", path.toStdString(), file.errorString().toStdString());
    }
    const QByteArray data = file.readAll();
    QJsonParseError error{};
    const QJsonDocument whole = QJsonDocument::fromJson(data, &error);
    if (error.error == QJsonParseError::NoError) {
        return {whole.object()};
    }
    std::vector<QJsonObject> requests;
    for (const QByteArray& line : data.split('\n')) {
        if (line.trimmed().isEmpty()) {
            continue;
        }
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError) {
            throw tavro::Exception("{}: not JSON: {}", path.toStdString(), error.errorString().toStdString());
        }
        requests.push_back(document.object());
    }
    return requests;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("Answers posture requests from this machine's facts and prints each report.");
    parser.addHelpOption();
    parser.addPositionalArgument("requests", "File of requests (\"-\": standard input).");
    const QCommandLineOption reports("reports", "Reports to wait for before exiting (default: one per request).", "n");
    const QCommandLineOption seconds("timeout", "Give up after this many seconds (default 30).", "s", "30");
    const QCommandLineOption sid("sid", "The connected client's SID: HKEY_CURRENT_USER reads its hive.", "sid");
    const QCommandLineOption debug("debug", "Log at debug level to standard error.");
    parser.addOptions({reports, seconds, sid, debug});
    parser.process(app);
    if (parser.positionalArguments().size() != 1) {
        parser.showHelp(2);
    }
    tavro_logger::setLogToStdErr(true);
    tavro_logger::setLogLevel(parser.isSet(debug) ? LogLevel::debug : LogLevel::info);
    try {
        const auto requests = readRequests(parser.positionalArguments().front());
        if (parser.isSet(sid)) {
            RegistryHelper::instance()->setUserSidToStore(parser.value(sid).toStdString());
        }
        const int wanted = parser.isSet(reports) ? parser.value(reports).toInt() : static_cast<int>(requests.size());
        int printed = 0;
        int exitCode = 0;
        size_t next = 0;
        Ztna::ZtnaHandler coordinator;
        // Each request as the engine hands it over: the request, then a fresh cycle.
        const auto handNext = [&] {
            if (next < requests.size()) {
                coordinator.updateFlags(requests[next++]);
                coordinator.collect(QUuid::createUuid());
            }
        };
        QObject::connect(&coordinator, &Ztna::ZtnaHandler::collected, [&](const QJsonValue& report) {
            if (!report.isObject()) {
                return;
            }
            std::printf("%s\n", QJsonDocument(report.toObject()).toJson(QJsonDocument::Compact).constData());
            std::fflush(stdout);
            if (++printed >= wanted) {
                QCoreApplication::quit();
                return;
            }
            // Not from inside the coordinator's own emission: the next request restarts it.
            QTimer::singleShot(0, handNext);
        });
        QTimer::singleShot(parser.value(seconds).toInt() * 1000, [&exitCode] {
            std::fprintf(stderr, "tavro-posture: timed out\n");
            exitCode = 1;
            QCoreApplication::quit();
        });
        QTimer::singleShot(0, handNext);
        if (wanted > 0) {
            QCoreApplication::exec();
        }
        coordinator.stop();
        return exitCode;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavro-posture: %s\n", e.what());
        return 2;
    }
}
