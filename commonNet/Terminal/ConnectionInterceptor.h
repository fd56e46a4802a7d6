#pragma once

#include "Terminal/ConnectionKey.h"
#include "Terminal/TerminalTablesManager.h"
#include "platform/ConnectionCapture.h"

#include <QSharedPointer>
#include <memory>
#include <string>
#include <thread>

namespace Terminal {

// The key of the connection a socket event names.
ConnectionKey makeKey(const platform::SocketEvent& event);

} // namespace Terminal

// Records, on a terminal server, which session opened each connection through the tunnel: every new TCP or UDP
// connection leaving through the adapter is entered into the tables under the session of its socket's owner
// (before its first packet goes on), and leaves them when the kernel forgets it. Capturing runs on a thread of
// its own from construction until destructor(), in the log party whose scope was open at construction (the
// gateway engine's that ordered the tunnel).
class ConnectionInterceptor {
public:
    // Starts capturing. Throws tavro::Exception "Open WinDivert device. {}".
    explicit ConnectionInterceptor(
        Terminal::TerminalTablesManager& tables = Terminal::TerminalTablesManager::getInstance());
    // Calls destructor() when nobody did.
    ~ConnectionInterceptor();
    ConnectionInterceptor(const ConnectionInterceptor&) = delete;
    ConnectionInterceptor& operator=(const ConnectionInterceptor&) = delete;

    // Stops the thread, closes the capture and, when no other interceptor lives, stops the capture driver's
    // service. Never throws: a failed step is logged and the others are still done. Idempotent.
    void destructor();

    // An interceptor held the way its users hold it: releasing the last reference calls destructor() first.
    static QSharedPointer<ConnectionInterceptor> create();

private:
    struct HandleDeleter {
        void operator()(platform::ConnectionCapture* capture) const;
    };

    void receiveConnections();
    void stopDriverService();

    Terminal::TerminalTablesManager& m_tables;
    std::unique_ptr<platform::ConnectionCapture, HandleDeleter> m_handle;
    std::string m_party;
    std::thread m_thread;
    bool m_destroyed = false;
};
