/*
 * Passes the server's tunnel address through to the TerminalTablesManager singleton, and builds
 * connection watchers with a replaceable factory kept under a mutex, falling back to
 * ConnectionInterceptor::create when no factory is set.
 */
#include "TerminalDataPlane.h"

#include "Terminal/ConnectionInterceptor.h"
#include "Terminal/TerminalTablesManager.h"

#include <mutex>
#include <utility>

namespace terminal_data_plane {

namespace {

std::mutex g_factoryMutex;
InterceptorFactory g_factory;

} // namespace

void setSourceIP(uint32_t address) {
    Terminal::TerminalTablesManager::getInstance().setSourceIP(address);
}

uint32_t sourceIP() {
    return Terminal::TerminalTablesManager::getInstance().getSourceIP();
}

QSharedPointer<ConnectionInterceptor> makeInterceptor() {
    InterceptorFactory factory;
    {
        const std::lock_guard lock(g_factoryMutex);
        // The factory is copied under the lock and called only after the lock is released, so a
        // factory that calls setInterceptorFactory itself cannot deadlock.
        factory = g_factory;
    }
    return factory ? factory() : ConnectionInterceptor::create();
}

InterceptorFactory setInterceptorFactory(InterceptorFactory factory) {
    const std::lock_guard lock(g_factoryMutex);
    return std::exchange(g_factory, std::move(factory));
}

} // namespace terminal_data_plane
