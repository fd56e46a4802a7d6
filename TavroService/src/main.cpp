#include "Cli/BaseArgs.h"
#include "Crypto.h"
#include "Exception.h"
#include "LogBudget.h"
#include "Logger.h"
#include "ServiceCore/ServiceControlManager.h"
#include "ServiceCore/ServiceEntry.h"

#include <QMetaType>
#include <clocale>
#include <cstdio>
#include <exception>
#include <langinfo.h>
#include <memory>
#include <string>
#include <string_view>

// The entry lines are filtered under the service entry's one name.
TAVRO_NAMED_LOGGER(logger, "WindowsMain");

int main(int argc, char** argv) {
    // Before the top-level handler is in force nothing is logged yet: a failure goes to stderr.
    std::string codeset;
    try {
        tavro_crypto::keepLibraryUntilExit();
        qRegisterMetaType<std::string>("std::string");
        std::setlocale(LC_ALL, "");
        codeset = nl_langinfo(CODESET);
        // UTF-8 character handling whatever the environment: archive entry names and texts are UTF-8.
        std::setlocale(LC_CTYPE, "C.UTF-8");
        ServiceArgs::getInstance()->parseArgs(argc, argv);
        tavro_logger::setProgramName(argv[0]);
        // Outside input reaches threads no party's scope covers (a tunnel's socket, timers): no line of the service
        // goes unbudgeted.
        LogBudget::shared().setChargeOwnLines(true);
        tavro_logger::setLogLevel(LogLevel::debug);
        tavro_logger::setLogToStdErr(ServiceArgs::getInstance()->needToLogToStdErr());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    } catch (...) {
        std::fprintf(stderr, "Unknown error while starting\n");
        return 1;
    }

    std::shared_ptr<TService> app;
    try {
        // The output code page is the system's own here; what matters is that the environment's is UTF-8.
        if (codeset != "UTF-8") {
            logger->error("ACP is not UTF-8. ACP is {}. Please enable UTF-8 support or use Windows that supports "
                          "UTF-8: Windows Version 1903 (May 2019 Update) or above",
                          codeset);
        }
        if (!ServiceEntry::IsRunningAsService()) {
            logger->info("App run detected, starting as usual application");
            ServiceEntry::SvcMainThread(app, argc, argv);
            app.reset();
            return 0;
        }
        if (argc > 1) {
            ServiceControlManager manager(ServiceEntry::serviceName);
            const std::string_view command = argv[1];
            if (command == "--start") {
                return manager.serviceStart();
            }
            if (command == "--stop") {
                return manager.serviceStop();
            }
            if (command == "--version") {
                return manager.serviceVersion();
            }
            if (command == "--status") {
                return manager.serviceStatus();
            }
        }
        return ServiceEntry::runAsService();
    } catch (const tavro::Exception& e) {
        tavro_logger::reportFatalWithoutConsole(e.what());
        logger->critical("Unhandled exception in main: {}\nStack trace:\n{}", e.what(), e.stackTrace);
    } catch (const std::exception& e) {
        tavro_logger::reportFatalWithoutConsole(e.what());
        logger->critical("Unhandled exception in main: {}", e.what());
    } catch (...) {
        tavro_logger::reportFatalWithoutConsole("unknown error");
        logger->critical("Unhandled unknown exception in main");
    }
    app.reset();
    return 1;
}
