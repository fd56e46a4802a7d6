/*
 * Checks that a service started with --ignore-ssl-errors logs, as a warning, that gateway
 * certificate checks are off, and that a start without the switch logs no such warning.
 */
#include "BaseArgs.h"
#include "LogCapture.h"
#include "ServiceCore/TService.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

const std::string warning = "Gateway certificate checks are switched off (ignore-ssl-errors)";

// Whether the service, started with these arguments, announced that it accepts any gateway certificate.
bool announced(std::vector<std::string> arguments) {
    QTemporaryDir state;
    EXPECT_TRUE(state.isValid());
    qputenv("TAVRO_STATE_DIR", state.path().toLocal8Bit());
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // The count leaves out the trailing nullptr, as a real argv does.
    int argc = static_cast<int>(arguments.size());
    ServiceArgs::getInstance()->parseArgs(argc, argv.data());
    // Parsing happens first and the capture begins just before the service is built and destroyed
    // in its own block, so only what that construction and destruction log is checked.
    tavro::test::LogCapture log("TService");
    { TService app(argc, argv.data()); }
    return log.contains(spdlog::level::warn, warning);
}

} // namespace

TEST(ServiceStart, IgnoreSslErrorsIsAnnounced) {
    EXPECT_TRUE(announced({"TavroService", "--ignore-ssl-errors"}));
}

TEST(ServiceStart, NormalStartAnnouncesNothing) {
    EXPECT_FALSE(announced({"TavroService"}));
}
