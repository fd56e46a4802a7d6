#pragma once

#include <QApplication>
#include <QEvent>
#include <atomic>
#include <exception>
#include <string>

// The client's application object: an exception that escapes an event handler ends the event loop, and
// execute() rethrows it for the entry point's handlers. Only the first one counts; later ones are dropped.
class ExceptionSafeQApplication : public QApplication {
public:
    ExceptionSafeQApplication(int& argc, char** argv);
    ~ExceptionSafeQApplication() override;

    bool notify(QObject* receiver, QEvent* event) override;

    // Runs the event loop; rethrows the stored exception instead of returning when there is one.
    int execute();

    static std::string eventTypeToString(QEvent::Type type);

private:
    std::exception_ptr m_exception;
    std::atomic<bool> m_exceptionCaught{false};
};
