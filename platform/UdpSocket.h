#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Winsock error numbers the socket reports through the last error.
namespace wsa {
constexpr uint32_t Interrupted = 10004;
constexpr uint32_t BadDescriptor = 10009;
constexpr uint32_t Fault = 10014;
constexpr uint32_t InvalidArgument = 10022;
constexpr uint32_t WouldBlock = 10035;
constexpr uint32_t NotSocket = 10038;
constexpr uint32_t MessageSize = 10040;
constexpr uint32_t AddressNotAvailable = 10049;
constexpr uint32_t NetworkDown = 10050;
constexpr uint32_t NetworkUnreachable = 10051;
constexpr uint32_t ConnectionReset = 10054;
constexpr uint32_t NoBufferSpace = 10055;
constexpr uint32_t ConnectionRefused = 10061;
constexpr uint32_t HostDown = 10064;
constexpr uint32_t HostUnreachable = 10065;
} // namespace wsa

// Maps an errno value of a socket call to its Winsock number.
uint32_t wsaFromErrno(int errnoValue);

// Datagrams laid out back to back, all `segmentSize` bytes but the last, which may be shorter: one send
// hands them all to the kernel, which cuts them apart (UDP segmentation offload).
struct DatagramRun {
    const uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t segmentSize = 0;
};

// A non-blocking IPv4 UDP socket. Failures return false / -1 and set the last error to a Winsock number.
// "Connected" as a Winsock datagram socket is: it sends to its peer and takes datagrams from its peer only, and a
// send fails only for what the local stack finds (no route, no address). The kernel socket itself stays
// unconnected, so that an ICMP error, which anyone can forge about a datagram, never turns into an error of a
// later send or receive.
class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool create();
    bool valid() const { return m_fd >= 0; }
    // Readable (poll) while datagrams are waiting.
    int fd() const { return m_fd; }

    // Lets the system fragment datagrams larger than the path MTU instead of dropping them.
    bool allowFragmentation();
    // Sets the peer; fails as a connect would when the system has no route to it. Binds the socket to a local
    // port first if it has none.
    bool connect(uint32_t address, uint16_t port);
    // Sets the receive and send buffer sizes (beyond the system's limit when the process may).
    bool setBufferSizes(int bytes);
    // The local port the socket is bound to, 0 when unknown.
    uint16_t localPort() const;

    // Bytes sent, or -1.
    long send(const uint8_t* data, std::size_t size);
    // Bytes of the next datagram from the peer (0 for an empty one), or -1 (WouldBlock when none is waiting).
    long receive(uint8_t* buffer, std::size_t capacity);

    // Sends up to `count` datagrams with one call: how many were sent, or -1 when the first one failed.
    int sendBatch(const uint8_t* const* datagrams, const std::size_t* sizes, int count);
    // Receives up to `count` datagrams, each into its own buffer of `capacity` bytes (sizes set, 0 for an empty
    // one): how many of the peer's arrived, or -1 (WouldBlock when none is waiting). Others' datagrams are
    // dropped, so fewer than `count` does not mean that nothing more is waiting. With receive coalescing a buffer may
    // hold several datagrams back to back: `segmentSizes` (when given) is then each one's datagram size, the last
    // possibly shorter, and 0 for a buffer that holds one datagram.
    int receiveBatch(uint8_t* const* buffers, std::size_t capacity, std::size_t* sizes, int count,
                     std::size_t* segmentSizes = nullptr);

    // Asks for segmentation offload on sends: false (and sendRuns sends each datagram alone) where the kernel
    // has none. Off again for good when the kernel refuses a segmented send on this socket's route.
    bool enableSegmentation();
    bool segmentation() const { return m_segmentation; }
    // The most datagrams and bytes one run may hold.
    static constexpr std::size_t maxRunDatagrams = 64;
    static constexpr std::size_t maxRunBytes = 65507;
    // Sends up to `count` runs with one call: how many were sent, or -1 when the first one failed. A run that
    // the kernel refuses to segment goes as single datagrams instead.
    int sendRuns(const DatagramRun* runs, int count);

    // Lets the kernel hand over datagrams of one sender that arrived together as one buffer (receive offload);
    // receiveBatch then reports their segment size. False where the kernel has none.
    bool enableReceiveCoalescing();

    // Closes the socket; false with the last error set when the system reports a failure.
    bool close();

private:
    // Each datagram of as many whole runs as one call takes: how many runs left, or -1.
    int sendSingly(const DatagramRun* runs, int count);

    int m_fd = -1;
    // The peer, host byte order; none before connect.
    bool m_hasPeer = false;
    uint32_t m_peerAddress = 0;
    uint16_t m_peerPort = 0;
    // Used by the one thread that sends runs.
    bool m_segmentation = false;
};

} // namespace platform
