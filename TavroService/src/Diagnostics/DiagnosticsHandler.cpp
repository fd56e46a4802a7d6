#include "Diagnostics/DiagnosticsHandler.h"

#include "Logger.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

TAVRO_UNIT_LOGGER(logger);

// Placeholder until the collection itself is built: every request is refused openly, from the pool thread as a
// real collection would report.
DiagnosticsHandler::DiagnosticsHandler(QObject* parent) : QObject(parent) {}

DiagnosticsHandler::~DiagnosticsHandler() {
    m_future.waitForFinished();
}

void DiagnosticsHandler::setRequester(const platform::PeerCredentials& requester) {
    m_requester = requester;
}

void DiagnosticsHandler::collect(std::string outputDirectory) {
    logger->trace("collect");
    m_future = QtConcurrent::run(QThreadPool::globalInstance(), [this, outputDirectory = std::move(outputDirectory)] {
        const std::string message =
            QCoreApplication::translate("DiagnosticsHandler",
                                        "Diagnostics collection failed: not available in this build")
                .toLocal8Bit()
                .toStdString();
        Q_EMIT collected("error", message, eDiagnostics::Error, std::string());
    });
}

void DiagnosticsHandler::waitForFinished() {
    m_future.waitForFinished();
}
