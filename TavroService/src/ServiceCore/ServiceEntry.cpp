#include "ServiceCore/ServiceEntry.h"

#include "Exception.h"
#include "Logger.h"
#include "Wireguard/Windows/WinTunHelpers.h"
#include "platform/DescriptorLimit.h"
#include "platform/Event.h"
#include "platform/ServiceControl.h"
#include "platform/ServiceRecords.h"
#include "platform/Sessions.h"

#include <QSocketNotifier>
#include <atomic>
#include <mutex>
#include <optional>

// The entry lines are filtered under the service entry's one name.
TAVRO_NAMED_LOGGER(logger, "WindowsMain");

namespace ServiceEntry {

namespace {

namespace scm = platform::scm;
namespace state = platform::services::state;

constexpr uint32_t waitHintMs = 3000;

// The status record, the check-point counter, the status handle and the stop event are shared by the thread
// that runs the service and the thread that delivers controls; a report takes the mutex whole.
std::mutex statusMutex;
scm::ServiceStatus serviceStatus;
uint32_t checkPoint = 1;
scm::StatusHandle statusHandle = 0;
platform::Event* stopEvent = nullptr;
std::atomic<bool> endedWithException{false};

const char* stateName(uint32_t value) {
    switch (value) {
    case state::StartPending:
        return "SERVICE_START_PENDING";
    case state::Running:
        return "SERVICE_RUNNING";
    case state::StopPending:
        return "SERVICE_STOP_PENDING";
    default:
        return "SERVICE_STOPPED";
    }
}

// Fills the record for the state and reports it; a failed report throws. The exit codes of a final report after
// an exception say "service-specific error 1", which the supervisor's recovery acts on.
void ReportSvcStatus(uint32_t currentState, bool failed = false) {
    std::lock_guard lock(statusMutex);
    if (currentState != state::StartPending && currentState != state::Running && currentState != state::StopPending) {
        currentState = state::Stopped;
    }
    logger->info("Service is going to state {}", stateName(currentState));
    serviceStatus.currentState = currentState;
    if (currentState == state::StartPending) {
        serviceStatus.controlsAccepted = scm::acceptStop;
    }
    serviceStatus.win32ExitCode = failed ? scm::error::ServiceSpecificError : 0;
    serviceStatus.serviceSpecificExitCode = failed ? 1 : 0;
    serviceStatus.waitHint = waitHintMs;
    serviceStatus.checkPoint =
        currentState == state::StartPending || currentState == state::StopPending ? checkPoint++ : 0;
    if (!scm::setServiceStatus(statusHandle, serviceStatus)) {
        throw tavro::Exception("Failed to call SetServiceStatus. {}", WindowsErrorCode());
    }
}

void SvcCtrlHandler(uint32_t control) {
    try {
        if (control != scm::control::Stop) {
            return;
        }
        ReportSvcStatus(state::StopPending);
        if (stopEvent == nullptr || !stopEvent->set()) {
            throw tavro::Exception("Failed to set service stopping event. {}", WindowsErrorCode());
        }
    } catch (const std::exception& e) {
        logger->critical("Unhandled exception in SvcCtrlHandler: {}", e.what());
    } catch (...) {
        logger->critical("Unhandled exception in SvcCtrlHandler");
    }
}

void ServiceMain(uint32_t argc, char** argv) {
    std::shared_ptr<TService> app;
    std::optional<platform::Event> event;
    int count = static_cast<int>(argc);
    bool registered = false;
    try {
        statusHandle = scm::registerServiceCtrlHandler(serviceName, &SvcCtrlHandler);
        if (statusHandle == 0) {
            throw tavro::Exception("RegisterServiceCtrlHandler failed. {}", WindowsErrorCode());
        }
        registered = true;
        serviceStatus.serviceType = 16;
        serviceStatus.serviceSpecificExitCode = 0;
        ReportSvcStatus(state::StartPending);
        event.emplace();
        if (!event->valid()) {
            event.reset();
            throw tavro::Exception("Failed to create service stop event. {}", WindowsErrorCode());
        }
        {
            std::lock_guard lock(statusMutex);
            stopEvent = &*event;
        }
        ReportSvcStatus(state::Running);
        SvcMainThread(app, count, argv, event->fd());
    } catch (const tavro::Exception& e) {
        endedWithException = true;
        logger->critical("Unhandled exception in ServiceMain: {}\nStack trace:\n{}", e.what(), e.stackTrace);
    } catch (const std::exception& e) {
        endedWithException = true;
        logger->critical("Unhandled exception in ServiceMain: {}", e.what());
    } catch (...) {
        endedWithException = true;
        logger->critical("Unhandled exception in ServiceMain");
    }
    // The end is reported, the stop event closed and the application released on every road.
    try {
        if (registered) {
            ReportSvcStatus(state::Stopped, endedWithException);
        }
        {
            std::lock_guard lock(statusMutex);
            stopEvent = nullptr;
        }
        if (event && !event->close()) {
            throw tavro::Exception("Failed to call CloseHandle. {}", WindowsErrorCode());
        }
    } catch (const std::exception& e) {
        endedWithException = true;
        logger->critical("Unhandled exception in ServiceMain: {}", e.what());
    }
    app.reset();
}

// Undoes the start-up steps that succeeded; nothing may escape, since an exception is already on its way.
void teardownNoThrow(TService* app) noexcept {
    try {
        if (app != nullptr) {
            app->releaseService();
        }
        if (WinTunHelpers::isLoaded()) {
            WinTunHelpers::done();
        }
    } catch (const std::exception& e) {
        logger->critical("Ignoring Error: {}", e.what());
    } catch (...) {
        logger->critical("Ignoring Error: unknown exception during tear-down");
    }
}

} // namespace

bool IsRunningAsService() {
    const auto session = platform::sessions::tokenSessionId();
    if (!session) {
        throw tavro::Exception("GetTokenInformation failed. {}", WindowsErrorCode());
    }
    return *session == 0;
}

int runAsService() {
    if (!scm::startServiceCtrlDispatcher(serviceName, &ServiceMain)) {
        throw tavro::Exception("StartServiceCtrlDispatcherA failed. {}", WindowsErrorCode());
    }
    return endedWithException ? 1 : 0;
}

void SvcMainThread(std::shared_ptr<TService>& app, int& argc, char** argv, int stopEventFd) {
    if (app) {
        throw tavro::Exception("TService would be a nullptr here");
    }
    // Sockets need no start-up here; the adapter facility does.
    WinTunHelpers::init();
    // A descriptor per client and per file a collection reads: the default soft limit is too low for a service.
    if (!platform::raiseDescriptorLimit()) {
        logger->warn("The limit on open descriptors cannot be raised: {}", WindowsErrorCode());
    }
    try {
        QCoreApplication::setOrganizationName(QStringLiteral("Tavro"));
        QCoreApplication::setApplicationName(QStringLiteral("Agent"));
        logger->debug("Starting the service...");
        app = std::make_shared<TService>(argc, argv);
        app->installTranslator();
        app->restartClient();
        app->start();
        // The service's socket is this run's now, so no other run lives: an adapter of its name is a dead run's.
        // A run that found the service answering never gets here and leaves its adapter alone.
        WinTunHelpers::removeLeftoverAdapters();
        std::unique_ptr<QSocketNotifier> stopNotifier;
        if (stopEventFd >= 0) {
            logger->debug("Registering service stop event");
            stopNotifier = std::make_unique<QSocketNotifier>(stopEventFd, QSocketNotifier::Read);
            QSocketNotifier* notifier = stopNotifier.get();
            // The event stays signalled: one activation is enough.
            QObject::connect(notifier, &QSocketNotifier::activated, app.get(), [notifier] {
                notifier->setEnabled(false);
                QCoreApplication::quit();
            });
        }
        logger->debug("Starting event loop...");
        if (app->execute() == 0) {
            logger->debug("Service stopped normally");
        }
        stopNotifier.reset();
    } catch (...) {
        teardownNoThrow(app.get());
        throw;
    }
    app->releaseService();
    WinTunHelpers::done();
}

} // namespace ServiceEntry
