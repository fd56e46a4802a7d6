#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <sys/types.h>

struct nfq_handle;
struct nfq_q_handle;
struct nfct_handle;

// The socket events of the connections that leave through one interface, as the capture driver reports them:
// netfilter queues the first packet of every new TCP or UDP connection leaving through the interface (an iptables
// NFQUEUE rule in a chain of the mangle table's OUTPUT, in the calling thread's network namespace), which gives
// the socket owner's uid; conntrack destroy events say when the kernel has forgotten a connection.
namespace platform {

// The last error of a receive after shutdown ("the pipe is being closed").
inline constexpr uint32_t captureShutDown = 232;
// The last error of a receive that found events lost: close events to a full socket buffer, or first packets
// that the kernel dropped (full queue or buffer; details() gives the counts, at most once a second).
inline constexpr uint32_t captureEventsLost = 10055;

// The capture driver's service record.
inline constexpr const char* captureDriverService = "WinDivert";
// Serialises the capture driver's installation and removal between processes.
inline constexpr const char* captureDriverMutex = "WinDivertDriverInstallMutex";

struct SocketEvent {
    enum class Kind : uint32_t {
        Connect = 4, // the first packet of a new connection
        Close = 7,   // the connection is gone
    };
    Kind kind = Kind::Connect;
    // Host byte order.
    uint32_t localAddress = 0;
    uint32_t remoteAddress = 0;
    uint16_t localPort = 0;
    uint16_t remotePort = 0;
    uint8_t protocol = 0;
    std::optional<uid_t> uid; // the socket's owner, for connect events whose socket is known
};

class ConnectionCapture {
public:
    ConnectionCapture() = default;
    ~ConnectionCapture();
    ConnectionCapture(const ConnectionCapture&) = delete;
    ConnectionCapture& operator=(const ConnectionCapture&) = delete;

    // Starts capturing the connections that leave through `interfaceName` (which need not exist yet) and marks
    // the driver's service running. false with the last error set (details() tells more) when it cannot.
    bool open(const std::string& interfaceName);
    bool isOpen() const { return m_queue != nullptr; }

    // Blocks until the next event. Close events waiting at a wake-up come before the connect events of that
    // wake-up. The packet of a connect event is held until the next receive begins (or shutdown or close), so
    // that what the caller records for it is in place when the packet goes on. false with the last error set:
    // captureShutDown after shutdown, captureEventsLost when events were lost (receiving may go on), any other
    // error when receiving is broken.
    bool receive(SocketEvent& event);

    // Makes a blocked receive, and every later one, fail with captureShutDown. Any thread.
    bool shutdown();

    // Stops capturing: removes the rules, lets every packet still held go on, closes the queue and the event
    // channel. Every step is tried; false with the last error of the first failing one (details() tells more).
    bool close();

    // The text of the last failure of open or close (the firewall tool's message), or of the events lost.
    const std::string& details() const { return m_details; }

    // Queue callbacks; not for callers.
    void onPacket(uint32_t packetId, const uint8_t* payload, int length, std::optional<uid_t> uid);
    void onDestroy(const SocketEvent& event);

private:
    bool runFirewall(const std::string& arguments, bool reportFailure = true);
    bool addRules(const std::string& interfaceName);
    bool removeRules();
    // false when receiving is broken; eventsLost when the socket dropped messages.
    bool drainConntrack(bool& eventsLost);
    bool readQueue(bool& eventsLost);
    void accept(uint32_t packetId);
    // True (with captureEventsLost and the counts in details()) when the kernel's drop counters of this queue
    // rose since they were last reported; read at most once an interval.
    bool dropsRose();

    nfq_handle* m_handle = nullptr;
    nfq_q_handle* m_queue = nullptr;
    nfct_handle* m_conntrack = nullptr;
    int m_wakeFd = -1;
    uint16_t m_queueNumber = 0;
    std::string m_chain;
    struct Pending {
        SocketEvent event;
        std::optional<uint32_t> packetId; // the held packet of a connect event
    };
    std::deque<Pending> m_pending;
    std::optional<uint32_t> m_heldPacket;
    bool m_holdPackets = true;
    std::atomic<bool> m_shutDown{false};
    std::string m_details;
    struct Drops {
        uint64_t queueFull = 0;
        uint64_t bufferFull = 0;
    };
    Drops m_drops;
    Drops m_reportedDrops;
    std::chrono::steady_clock::time_point m_nextCounterCheck;
};

} // namespace platform
