#include "ClientExit.h"

#include <QCoreApplication>

namespace ClientExit {

namespace {
std::function<void(int)>& handler() {
    static std::function<void(int)> current;
    return current;
}

bool& requestedFlag() {
    static bool flag = false;
    return flag;
}
} // namespace

void exit(int code) {
    requestedFlag() = true;
    if (handler()) {
        handler()(code);
        return;
    }
    QCoreApplication::exit(code);
}

bool requested() {
    return requestedFlag();
}

void setHandler(std::function<void(int)> newHandler) {
    handler() = std::move(newHandler);
    requestedFlag() = false;
}

} // namespace ClientExit
