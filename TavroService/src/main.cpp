#include "Exception.h"
#include "Logger.h"

#include <QCoreApplication>
#include <clocale>
#include <cstdio>
#include <string_view>

static const auto logger = tavro_logger::createLogger(__FILE__);

int main(int argc, char** argv) {
    // UTF-8 character handling whatever the environment: archive entry names and texts are UTF-8.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    try {
        tavro_logger::setProgramName(argv[0]);
        tavro_logger::setLogLevel(LogLevel::debug);
        tavro_logger::setLogToStdErr(argc > 1 && std::string_view(argv[1]) == "--log-to-stderr");
        QCoreApplication app(argc, argv);
        tavro_logger::enableLogToFile();
        logger->info("TavroService {} started", TAVRO_PRODUCT_VERSION);
        logger->debug("Log file: {}", tavro_logger::logFilePath());
        logger->info("TavroService stopped");
        return 0;
    } catch (const tavro::Exception& e) {
        logger->critical("Unhandled exception in main: {}\nStack trace:\n{}", e.what(), e.stackTrace);
        std::fprintf(stderr, "%s\n", e.what());
    } catch (const std::exception& e) {
        logger->critical("Unhandled exception in main: {}", e.what());
        std::fprintf(stderr, "%s\n", e.what());
    } catch (...) {
        logger->critical("Unhandled unknown exception in main");
    }
    return 1;
}
