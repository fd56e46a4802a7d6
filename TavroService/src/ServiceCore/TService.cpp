/*
 * Sets up the service's Qt application object: the constructor loads the system-locale translator,
 * creates the service object and settles the log settings from the stored values and the
 * command-line arguments. The caller then runs installTranslator, restartClient, start and execute
 * in that order. execute runs the event loop and rethrows the first exception that notify caught
 * from an event handler, so the failure reaches the caller after the loop has ended.
 */
#include "ServiceCore/TService.h"

#include "AgentTranslator.h"
#include "Cli/BaseArgs.h"
#include "Logger.h"
#include "ServiceCore/ClientRelaunch.h"
#include "ServiceCore/TavroService.h"

#include <QLocale>
#include <QMetaEnum>
#include <QUnhandledException>

TAVRO_UNIT_LOGGER(logger);

TService::TService(int& argc, char** argv, TServiceTimings timings) : QCoreApplication(argc, argv), m_timings(timings) {
    m_systemTranslator.reset(AgentTranslator::getTranslator(QLocale::system().name().toLocal8Bit().toStdString()));
    m_service = std::make_unique<TavroService>();

    const ServiceArgs* args = ServiceArgs::getInstance();
    if (m_service->getEnableLogToFile()) {
        tavro_logger::enableLogToFile();
    }
    if (args->needToEnableLogToFile()) {
        // Stored only: it takes effect at the next start.
        logger->debug("Received a parameter for logging to a file: {}", args->getEnableLogToFile() ? "true" : "false");
        m_service->setEnableLogToFile(args->getEnableLogToFile());
    }
    // A reset beats an explicit level. Either one is stored through the service object, which also
    // applies it. With neither, the stored level is applied, or info when none is stored or it
    // cannot be read.
    if (args->needToResetLogLevel()) {
        tavro_logger::resetLogLevel();
        m_service->setLogLevel(LogLevel::info);
    } else if (args->needToSetLogLevel()) {
        m_service->setLogLevel(args->getLogLevel());
    } else {
        tavro_logger::setLogLevel(m_service->getLogLevel());
    }
    if (args->isIgnoreSslErrors()) {
        logger->warn("Gateway certificate checks are switched off (ignore-ssl-errors)");
    }
}

// The exception is dropped and the service object is freed before the translator.
TService::~TService() {
    m_exception = nullptr;
    m_service.reset();
    m_systemTranslator.reset();
}

void TService::installTranslator() {
    if (m_systemTranslator) {
        AgentTranslator::installTranslator(*this, m_systemTranslator.get());
    }
}

void TService::releaseService() {
    m_service.reset();
}

void TService::restartClient() {
    ClientRelaunch::run(this, m_timings.clientRestartFlagClear);
}

void TService::start() {
    m_service->start();
}

int TService::execute() {
    const int result = exec();
    // exchange clears the slot, so a later execute does not rethrow the same exception.
    if (m_exception) {
        std::rethrow_exception(std::exchange(m_exception, nullptr));
    }
    return result;
}

bool TService::notify(QObject* receiver, QEvent* event) {
    try {
        return QCoreApplication::notify(receiver, event);
    } catch (...) {
        // Only the first exception is kept; any later one during the same shutdown just returns
        // false.
        if (m_exceptionFlag.exchange(true)) {
            return false;
        }
        try {
            throw;
        } catch (const QUnhandledException& wrapped) {
            // The wrapped inner exception is kept when there is one, so the caller sees the real
            // error.
            m_exception = wrapped.exception() ? wrapped.exception() : std::current_exception();
        } catch (...) {
            m_exception = std::current_exception();
        }
        const std::string className = receiver != nullptr ? receiver->metaObject()->className() : "no-class-info";
        const std::string objectName =
            receiver != nullptr ? receiver->objectName().toLocal8Bit().toStdString() : std::string("nullptr");
        logger->warn("An exception occurred: Event [Type: {}, Receiver: {} ({})]", eventTypeToString(event->type()),
                     className, objectName);
        quit();
        return false;
    }
}

std::string TService::eventTypeToString(QEvent::Type type) {
    const QMetaEnum types = QMetaEnum::fromType<QEvent::Type>();
    const char* name = types.valueToKey(static_cast<int>(type));
    return name != nullptr ? name : "Unknown";
}
