/*
 * Routes exceptions from event delivery into a stored exception_ptr. notify stops the event loop,
 * and execute rethrows the stored exception once exec returns.
 */
#include "ExceptionSafeQApplication.h"

#include "Logger.h"

#include <QMetaEnum>

TAVRO_UNIT_LOGGER(logger);

ExceptionSafeQApplication::ExceptionSafeQApplication(int& argc, char** argv) : QApplication(argc, argv) {}

ExceptionSafeQApplication::~ExceptionSafeQApplication() = default;

bool ExceptionSafeQApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        // exchange returns the old flag, so only the first exception is stored and logged; later
        // ones are swallowed and the event is reported as unhandled.
        if (m_exceptionCaught.exchange(true)) {
            return false;
        }
        m_exception = std::current_exception();
        const std::string objectName = receiver != nullptr ? receiver->objectName().toStdString() : "nullptr";
        const std::string className = receiver != nullptr ? receiver->metaObject()->className() : "no-class-info";
        logger->warn("An exception occurred: Event [Type: {}, Receiver: {} ({})]", eventTypeToString(event->type()),
                     className, objectName);
        // quit only asks the loop to stop, so events already queued may still run and throw into
        // the branch above.
        QCoreApplication::quit();
        return false;
    }
}

int ExceptionSafeQApplication::execute() {
    const int code = QApplication::exec();
    if (m_exception) {
        // The loop's own return code is dropped in favour of the exception.
        std::rethrow_exception(m_exception);
    }
    return code;
}

std::string ExceptionSafeQApplication::eventTypeToString(QEvent::Type type) {
    const QMetaEnum types = QMetaEnum::fromType<QEvent::Type>();
    const char* key = types.valueToKey(static_cast<int>(type));
    return key != nullptr ? key : "Unknown";
}
