/*
 * Keeps a process-wide exit handler and the last requested exit code. exit records the code first,
 * so requested() is true even when the handler does not stop anything. setHandler clears the
 * recorded code so that each test starts fresh.
 */
#include "ClientExit.h"

#include <QCoreApplication>

namespace ClientExit {

namespace {
std::function<void(int)>& handler() {
    static std::function<void(int)> current;
    return current;
}

std::optional<int>& requestedExit() {
    static std::optional<int> code;
    return code;
}
} // namespace

// With a handler installed, QCoreApplication::exit is not called at all.
void exit(int code) {
    requestedExit() = code;
    if (handler()) {
        handler()(code);
        return;
    }
    QCoreApplication::exit(code);
}

bool requested() {
    return requestedExit().has_value();
}

std::optional<int> requestedCode() {
    return requestedExit();
}

void setHandler(std::function<void(int)> newHandler) {
    handler() = std::move(newHandler);
    requestedExit().reset();
}

} // namespace ClientExit
