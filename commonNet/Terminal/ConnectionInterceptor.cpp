/*
 * Watches socket connect and close events on the tunnel adapter from a worker thread and keeps the
 * tables manager's map from connection keys to user sessions up to date. Teardown lives in
 * destructor(), which both the destructor and the deleter from create() call: it wakes the thread,
 * joins it, closes the capture, lowers the count of live interceptors and then tries to stop the
 * driver service. m_destroyed makes that sequence run only once.
 */
#include "Terminal/ConnectionInterceptor.h"

#include "Exception.h"
#include "LogBudget.h"
#include "Logger.h"
#include "Wireguard/Windows/Tunnel_Windows.h"
#include "platform/LastError.h"
#include "platform/NamedMutex.h"
#include "platform/ServiceRecords.h"
#include "platform/Sessions.h"

#include <arpa/inet.h>
#include <exception>
#include <mutex>

TAVRO_UNIT_LOGGER(logger);

namespace Terminal {

// Local address and port become the source and remote ones the destination, converted to network
// byte order. This is the form rewriteOutbound reads raw from an outgoing packet's bytes, so keys
// built from events match keys built from packets.
ConnectionKey makeKey(const platform::SocketEvent& event) {
    return ConnectionKey::make(htonl(event.localAddress), htonl(event.remoteAddress), htons(event.localPort),
                               htons(event.remotePort), event.protocol);
}

} // namespace Terminal

namespace {

// Interceptors alive in this process: only the last one stops the driver's service.
std::mutex g_liveMutex;
// Guarded by g_liveMutex; only read or changed through changeLiveCount.
int g_live = 0;

// Returns the count after the change; a change of 0 just reads it under the lock.
int changeLiveCount(int change) {
    std::lock_guard lock(g_liveMutex);
    g_live += change;
    return g_live;
}

} // namespace

void ConnectionInterceptor::HandleDeleter::operator()(platform::ConnectionCapture* capture) const {
    // Reached with an open capture only when construction failed half-way; nothing may be thrown from here.
    if (!capture->close()) {
        logger->error("Failed to call WinDivertClose. {} {}", WindowsErrorCode(), capture->details());
    }
    delete capture;
}

ConnectionInterceptor::ConnectionInterceptor(Terminal::TerminalTablesManager& tables)
    : m_tables(tables), m_handle(new platform::ConnectionCapture), m_party(LogBudget::currentPartyName()) {
    logger->trace("ConnectionInterceptor");
    // Counted before the driver is started, so that an interceptor going away meanwhile leaves it running.
    changeLiveCount(1);
    try {
        if (!m_handle->open(Tunnel::adapterName)) {
            // Taken before anything is logged, so the thrown error is the one left by open.
            const WindowsErrorCode error;
            if (!m_handle->details().empty()) {
                logger->error("{}", m_handle->details());
            }
            throw tavro::Exception("Open WinDivert device. {}", error);
        }
        // Started only after open succeeded, because the thread reads from m_handle at once.
        m_thread = std::thread(&ConnectionInterceptor::receiveConnections, this);
    } catch (...) {
        changeLiveCount(-1);
        m_destroyed = true;
        throw;
    }
}

ConnectionInterceptor::~ConnectionInterceptor() {
    destructor();
}

QSharedPointer<ConnectionInterceptor> ConnectionInterceptor::create() {
    return QSharedPointer<ConnectionInterceptor>(new ConnectionInterceptor(), [](ConnectionInterceptor* interceptor) {
        interceptor->destructor();
        delete interceptor;
    });
}

// Loops on blocking receives until the capture reports captureShutDown, which follows shutdown()
// in destructor(). Lost events are logged and skipped. Any other receive error, or any exception,
// ends the whole process.
void ConnectionInterceptor::receiveConnections() {
    const LogBudget::Scope scope(m_party);
    try {
        logger->trace("receiveConnections");
        for (;;) {
            platform::SocketEvent event;
            if (!m_handle->receive(event)) {
                const uint32_t code = platform::getLastError();
                if (code == platform::captureShutDown) {
                    return;
                }
                if (code == platform::captureEventsLost) {
                    // At most one line a second, with the kernel's counts when first packets were dropped.
                    logger->warn("Connection events were lost: {}. {}", m_handle->details(), WindowsErrorCode(code));
                    continue;
                }
                throw tavro::Exception("WinDivertRecv. {}", WindowsErrorCode(code));
            }
            switch (event.kind) {
            case platform::SocketEvent::Kind::Connect:
                // Without a uid the owning session cannot be found, so the connection is not
                // recorded.
                if (!event.uid) {
                    break;
                }
                // A uid with no session also leaves the connection unrecorded; rewriteOutbound
                // then finds no mapping and drops its packets.
                if (const auto session = platform::sessions::sessionIdOfUid(*event.uid)) {
                    m_tables.addConnection(Terminal::makeKey(event), *session);
                }
                break;
            case platform::SocketEvent::Kind::Close:
                // Issued for every close, including connections that were never added.
                m_tables.removeConnection(Terminal::makeKey(event));
                break;
            }
        }
    } catch (const std::exception& e) {
        logger->critical("Unhandled exception in thread {}", e.what());
        std::terminate();
    } catch (...) {
        logger->critical("Unhandled unknown exception in thread");
        std::terminate();
    }
}

// Runs at most once: the flag is set before any step of the teardown.
void ConnectionInterceptor::destructor() {
    if (m_destroyed) {
        return;
    }
    m_destroyed = true;
    logger->trace("destructor");
    if (m_thread.joinable()) {
        // A failed wake-up still ends the thread: it looks at the shutdown flag at least once a second.
        if (!m_handle->shutdown()) {
            logger->error("Shutdown the WinDivert handle. {}", WindowsErrorCode());
        }
        m_thread.join();
    }
    if (!m_handle->close()) {
        logger->error("Failed to call WinDivertClose. {} {}", WindowsErrorCode(), m_handle->details());
    }
    m_handle.reset();
    // Lowered before stopDriverService reads it, so a count of zero there means no other
    // interceptor in this process remains.
    changeLiveCount(-1);
    stopDriverService();
}

void ConnectionInterceptor::stopDriverService() {
    // The named mutex serialises this check-and-stop with other users of the driver mutex.
    platform::NamedMutex mutex; // closed, and so released, on every path
    if (!mutex.create(platform::captureDriverMutex)) {
        logger->error("Create WinDivert driver install mutex. {}", WindowsErrorCode());
        return;
    }
    if (!mutex.wait()) {
        logger->error("Acquire WinDivert driver mutex. {}", WindowsErrorCode());
        return;
    }
    // Only this process's interceptors are counted; zero means the service record is marked
    // stopped.
    if (const int others = changeLiveCount(0); others > 0) {
        logger->debug("WinDivert service stays running for {} other interceptor(s)", others);
    } else if (auto record = platform::services::query(platform::captureDriverService); !record) {
        logger->error("Open WinDivert service. {}", WindowsErrorCode());
    } else {
        // The record is written back as stopped with no process, then queried again to confirm the
        // new state.
        record->state = platform::services::state::Stopped;
        record->processId = 0;
        if (!platform::services::write(*record)) {
            logger->error("Stop WinDivert service. {}", WindowsErrorCode());
        } else {
            const auto after = platform::services::query(platform::captureDriverService);
            // A failed re-query reads as state 0, which is then reported as not stopped unless it
            // equals Stopped.
            const uint32_t state = after ? after->state : 0;
            if (state != platform::services::state::Stopped) {
                logger->error("WinDivert service state is not stopped: {}", state);
            }
        }
    }
    if (!mutex.release()) {
        logger->error("Release WinDivert mutex. {}", WindowsErrorCode());
    }
    if (!mutex.close()) {
        logger->error("Close WinDivert mutex. {}", WindowsErrorCode());
    }
}
