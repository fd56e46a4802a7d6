#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Winsock error numbers the socket reports through the last error.
namespace wsa {
constexpr uint32_t Interrupted = 10004;
constexpr uint32_t BadDescriptor = 10009;
constexpr uint32_t InvalidArgument = 10022;
constexpr uint32_t WouldBlock = 10035;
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

// A non-blocking IPv4 UDP socket. Failures return false / -1 and set the last error to a Winsock number.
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
    bool connect(uint32_t address, uint16_t port);
    // Sets the receive and send buffer sizes (beyond the system's limit when the process may).
    bool setBufferSizes(int bytes);
    // The local port the socket is bound to, 0 when unknown.
    uint16_t localPort() const;

    // Bytes sent, or -1.
    long send(const uint8_t* data, std::size_t size);
    // Bytes of the next datagram (0 for an empty one), or -1 (WouldBlock when none is waiting).
    long receive(uint8_t* buffer, std::size_t capacity);

    // Sends up to `count` datagrams with one call: how many were sent, or -1 when the first one failed.
    int sendBatch(const uint8_t* const* datagrams, const std::size_t* sizes, int count);
    // Receives up to `count` datagrams, each into its own buffer of `capacity` bytes (sizes set, 0 for an empty
    // one): how many arrived, or -1 (WouldBlock when none is waiting).
    int receiveBatch(uint8_t* const* buffers, std::size_t capacity, std::size_t* sizes, int count);

    // Closes the socket; false with the last error set when the system reports a failure.
    bool close();

private:
    int m_fd = -1;
};

} // namespace platform
