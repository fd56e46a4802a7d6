/*
 * Flushes every registered spdlog logger and ends the process with code 0, unless a test handler
 * is installed, which then runs instead.
 */
#include "ServiceCore/ProcessRestart.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

namespace ProcessRestart {

namespace {
std::function<void()>& testHandler() {
    static std::function<void()> handler;
    return handler;
}
} // namespace

void restartNow() {
    if (testHandler()) {
        testHandler()();
        return;
    }
    // _exit skips destructors and atexit handlers, so log lines still buffered would be lost
    // without this flush.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    ::_exit(0);
}

void setHandlerForTests(std::function<void()> handler) {
    testHandler() = std::move(handler);
}

} // namespace ProcessRestart
