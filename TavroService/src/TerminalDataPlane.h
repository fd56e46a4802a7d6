#pragma once

#include <QSharedPointer>
#include <cstdint>
#include <functional>

class ConnectionInterceptor;

// What the gateway engine of a terminal server asks of the data plane: the server's own tunnel address for the
// address rewriting, and a running connection watcher. Tests replace the watcher factory by a no-op.
namespace terminal_data_plane {

using InterceptorFactory = std::function<QSharedPointer<ConnectionInterceptor>()>;

// The server's own tunnel address (network byte order).
void setSourceIP(uint32_t address);
uint32_t sourceIP();

// A new running connection watcher (ConnectionInterceptor::create unless a factory was set); throws
// tavro::Exception when capturing cannot start.
QSharedPointer<ConnectionInterceptor> makeInterceptor();
// Replaces the factory (an empty one restores the default); returns the previous one.
InterceptorFactory setInterceptorFactory(InterceptorFactory factory);

} // namespace terminal_data_plane
