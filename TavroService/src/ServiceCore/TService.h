#pragma once

#include "ServiceCore/ClientRelaunch.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTranslator>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>

class TavroService;

// The delays of the application object, shortened by tests.
struct TServiceTimings {
    // After this long the relaunch request of an update is cleared, whether the relaunch worked or not.
    std::chrono::milliseconds clientRestartFlagClear{ClientRelaunch::defaultClearDelay};
};

// The service's application object: owns the service object, turns the first exception that escapes an event
// handler into an orderly end of the event loop, and relaunches the tray after an update.
class TService : public QCoreApplication {
    Q_OBJECT
public:
    // argc must outlive the object (the base keeps a reference to it).
    TService(int& argc, char** argv, TServiceTimings timings = {});
    ~TService() override;

    void installTranslator();
    void restartClient();
    void start();
    int execute();
    bool notify(QObject* receiver, QEvent* event) override;
    static std::string eventTypeToString(QEvent::Type type);

    TavroService* service() const { return m_service.get(); }
    // Releases the service object (and with it every session, tunnel and client connection).
    void releaseService();

private:
    std::unique_ptr<QTranslator> m_systemTranslator;
    std::unique_ptr<TavroService> m_service;
    std::exception_ptr m_exception;
    std::atomic<bool> m_exceptionFlag{false};
    TServiceTimings m_timings;
};
