#include "Exception.h"
#include "Logger.h"

#include <QCoreApplication>
#include <cstdio>
#include <string_view>

static const auto logger = tavro_logger::createLogger(__FILE__);

int main(int argc, char** argv) {
    try {
        tavro_logger::setProgramName(argv[0]);
        tavro_logger::setLogToStdErr(argc > 1 && std::string_view(argv[1]) == "--log-to-stderr");
        QCoreApplication app(argc, argv);
        tavro_logger::enableLogToFile();
        logger->info("TavroClient {} started", TAVRO_PRODUCT_VERSION);
        logger->info("TavroClient stopped");
        return 0;
    } catch (const tavro::Exception& e) {
        logger->critical("Unhandled exception: {}\nStack trace:\n{}", e.what(), e.stackTrace);
        logger->critical("Fatal error");
    } catch (const std::exception& e) {
        logger->critical("Unhandled exception in app: {}", e.what());
        logger->critical("Fatal error");
    } catch (...) {
        logger->critical("Unhandled unknown exception in app");
        logger->critical("Fatal error");
    }
    return 1;
}
