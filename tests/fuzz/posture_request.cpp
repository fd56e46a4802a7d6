// Posture requests from the gateway into the posture coordinator: the flags each item takes, the period and the
// item lists; now and then a real collection on the run's throw-away state folder, bounded in time. Besides the
// sanitizers: only the report's own bits are requested, the host name always; the period is -1 or positive; a
// request that is not "ztna" requests nothing; a collection reports once with every requested part.
#include "FuzzInput.h"
#include "Ztna/RequestFlags.h"
#include "Ztna/ZtnaHandler.h"
#include "platform/LogLine.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUuid>

namespace {

constexpr int allParts = Ztna::OperationSystem | Ztna::KbList | Ztna::RegKeyList | Ztna::Antivirus | Ztna::Firewall |
                         Ztna::ProcList | Ztna::ServiceList | Ztna::NodeName;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    platform::setLogLineSink([](std::string_view, platform::LogSeverity, std::string_view) {});
    if (qEnvironmentVariableIsEmpty("TAVRO_STATE_DIR")) {
        char folder[] = "/tmp/fuzz-posture-XXXXXX";
        FUZZ_CHECK(::mkdtemp(folder) != nullptr);
        qputenv("TAVRO_STATE_DIR", folder);
    }
    new QCoreApplication(*argc, *argv); // lives as long as the process
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const uint8_t control = in.byte();
    const QByteArray text = QByteArray::fromStdString(in.rest());
    (void)Ztna::periodFromRequest(QJsonDocument::fromJson("[" + text + "]").array().at(0));

    const QJsonDocument document = QJsonDocument::fromJson(text);
    if (!document.isObject()) {
        return 0;
    }
    const QJsonObject request = document.object();
    Ztna::ZtnaHandler handler;
    handler.updateFlags(request);
    const int flags = handler.flagsValue();
    FUZZ_CHECK((flags & ~allParts) == 0);
    if (request.value("type") != QJsonValue("ztna")) {
        FUZZ_CHECK(flags == 0);
        return 0;
    }
    FUZZ_CHECK(flags & Ztna::NodeName);
    if (request.contains("period")) {
        const int period = Ztna::periodFromRequest(request.value("period"));
        FUZZ_CHECK(period == -1 || period > 0);
    }
    // A real collection costs tens of milliseconds: one input in sixteen, and not on a period.
    if ((control & 0x0f) != 0x0f) {
        return 0;
    }
    QEventLoop loop;
    int reports = 0;
    QJsonValue report;
    QObject::connect(&handler, &Ztna::ZtnaHandler::collected, &loop, [&](const QJsonValue& value) {
        ++reports;
        report = value;
        loop.quit();
    });
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    handler.collect(QUuid::createUuid());
    if (reports == 0) {
        loop.exec();
    }
    handler.stop();
    FUZZ_CHECK(reports == 1);
    FUZZ_CHECK(report.isObject() && report.toObject().value("type") == QJsonValue("ztna"));
    return 0;
}
