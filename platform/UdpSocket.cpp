#include "platform/UdpSocket.h"

#include "platform/LastError.h"
#include "platform/PacketOffload.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace platform {

uint32_t wsaFromErrno(int errnoValue) {
    switch (errnoValue) {
    case 0:
        return win32::Success;
    case EINTR:
        return wsa::Interrupted;
    case EBADF:
        return wsa::BadDescriptor;
    case EINVAL:
        return wsa::InvalidArgument;
    case EAGAIN:
        return wsa::WouldBlock;
    case EMSGSIZE:
        return wsa::MessageSize;
    case EADDRNOTAVAIL:
        return wsa::AddressNotAvailable;
    case ENETDOWN:
        return wsa::NetworkDown;
    case ENETUNREACH:
        return wsa::NetworkUnreachable;
    case ECONNRESET:
        return wsa::ConnectionReset;
    case ENOBUFS:
        return wsa::NoBufferSpace;
    case ECONNREFUSED:
        return wsa::ConnectionRefused;
    case EHOSTDOWN:
        return wsa::HostDown;
    case EHOSTUNREACH:
        return wsa::HostUnreachable;
    default:
        return win32FromErrno(errnoValue);
    }
}

namespace {

bool failSocket(int errnoValue) {
    setLastError(wsaFromErrno(errnoValue));
    return false;
}

} // namespace

UdpSocket::~UdpSocket() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_segmentation(std::exchange(other.m_segmentation, false)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = std::exchange(other.m_fd, -1);
        m_segmentation = std::exchange(other.m_segmentation, false);
    }
    return *this;
}

bool UdpSocket::create() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        return failSocket(errno);
    }
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = fd;
    m_segmentation = false;
    return true;
}

bool UdpSocket::allowFragmentation() {
    const int value = IP_PMTUDISC_DONT;
    if (::setsockopt(m_fd, IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof(value)) != 0) {
        return failSocket(errno);
    }
    return true;
}

bool UdpSocket::setBufferSizes(int bytes) {
    const std::pair<int, int> options[] = {{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}};
    for (const auto& [forced, plain] : options) {
        if (::setsockopt(m_fd, SOL_SOCKET, forced, &bytes, sizeof(bytes)) != 0 &&
            ::setsockopt(m_fd, SOL_SOCKET, plain, &bytes, sizeof(bytes)) != 0) {
            return failSocket(errno);
        }
    }
    return true;
}

bool UdpSocket::connect(uint32_t address, uint16_t port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(address);
    peer.sin_port = htons(port);
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) != 0) {
        return failSocket(errno);
    }
    return true;
}

uint16_t UdpSocket::localPort() const {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return 0;
    }
    return ntohs(local.sin_port);
}

long UdpSocket::send(const uint8_t* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::send(m_fd, data, size, MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<long>(n);
        }
        if (errno != EINTR) {
            failSocket(errno);
            return -1;
        }
    }
}

long UdpSocket::receive(uint8_t* buffer, std::size_t capacity) {
    for (;;) {
        const ssize_t n = ::recv(m_fd, buffer, capacity, 0);
        if (n >= 0) {
            return static_cast<long>(n);
        }
        if (errno != EINTR) {
            failSocket(errno);
            return -1;
        }
    }
}

namespace {
constexpr int maxBatch = 64;
}

int UdpSocket::sendBatch(const uint8_t* const* datagrams, const std::size_t* sizes, int count) {
    count = std::min(count, maxBatch);
    std::array<mmsghdr, maxBatch> messages{};
    std::array<iovec, maxBatch> vectors{};
    for (int i = 0; i < count; ++i) {
        vectors[i] = iovec{const_cast<uint8_t*>(datagrams[i]), sizes[i]};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
        const int sent = ::sendmmsg(m_fd, messages.data(), static_cast<unsigned>(count), MSG_NOSIGNAL);
        if (sent >= 0) {
            return sent;
        }
        if (errno != EINTR) {
            failSocket(errno);
            return -1;
        }
    }
}

int UdpSocket::receiveBatch(uint8_t* const* buffers, std::size_t capacity, std::size_t* sizes, int count,
                            std::size_t* segmentSizes) {
    count = std::min(count, maxBatch);
    std::array<mmsghdr, maxBatch> messages{};
    std::array<iovec, maxBatch> vectors{};
    using Control = std::array<char, CMSG_SPACE(sizeof(int))>;
    std::array<Control, maxBatch> controls{};
    for (int i = 0; i < count; ++i) {
        vectors[i] = iovec{buffers[i], capacity};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        if (segmentSizes != nullptr) {
            messages[i].msg_hdr.msg_control = controls[i].data();
            messages[i].msg_hdr.msg_controllen = controls[i].size();
        }
    }
    for (;;) {
        const int received = ::recvmmsg(m_fd, messages.data(), static_cast<unsigned>(count), 0, nullptr);
        if (received >= 0) {
            for (int i = 0; i < received; ++i) {
                sizes[i] = messages[i].msg_len;
                if (segmentSizes != nullptr) {
                    segmentSizes[i] = 0;
                    for (cmsghdr* c = CMSG_FIRSTHDR(&messages[i].msg_hdr); c != nullptr;
                         c = CMSG_NXTHDR(&messages[i].msg_hdr, c)) {
                        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
                            c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                            int segment = 0;
                            std::memcpy(&segment, CMSG_DATA(c), sizeof(segment));
                            segmentSizes[i] = segment > 0 ? static_cast<std::size_t>(segment) : 0;
                        }
                    }
                }
            }
            return received;
        }
        if (errno != EINTR) {
            failSocket(errno);
            return -1;
        }
    }
}

bool UdpSocket::enableSegmentation() {
    m_segmentation = false;
    if (offloadsForcedOff()) {
        return false;
    }
    int value = 0;
    socklen_t length = sizeof(value);
    m_segmentation = ::getsockopt(m_fd, SOL_UDP, UDP_SEGMENT, &value, &length) == 0;
    return m_segmentation;
}

bool UdpSocket::enableReceiveCoalescing() {
    if (offloadsForcedOff()) {
        return false;
    }
    const int on = 1;
    return ::setsockopt(m_fd, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
}

int UdpSocket::sendSingly(const DatagramRun* runs, int count) {
    std::array<const uint8_t*, maxBatch> datagrams{};
    std::array<std::size_t, maxBatch> sizes{};
    std::array<int, maxBatch> runOf{};
    int n = 0;
    for (int r = 0; r < count; ++r) {
        const std::size_t segment = std::max<std::size_t>(runs[r].segmentSize, 1);
        const std::size_t inRun = (runs[r].size + segment - 1) / segment;
        if (r > 0 && n + static_cast<int>(inRun) > maxBatch) {
            break;
        }
        for (std::size_t at = 0; at < runs[r].size && n < maxBatch; at += segment) {
            datagrams[n] = runs[r].data + at;
            sizes[n] = std::min(segment, runs[r].size - at);
            runOf[n++] = r;
        }
    }
    int done = 0;
    while (done < n) {
        const int sent = sendBatch(datagrams.data() + done, sizes.data() + done, n - done);
        if (sent < 0) {
            if (done == 0) {
                return -1;
            }
            break; // what did not leave is lost, as a datagram the network drops
        }
        done += sent;
    }
    return done == n ? runOf[n - 1] + 1 : std::max(runOf[done - 1], 1);
}

int UdpSocket::sendRuns(const DatagramRun* runs, int count) {
    count = std::min(count, maxBatch);
    if (count <= 0) {
        return 0;
    }
    if (!m_segmentation) {
        return sendSingly(runs, count);
    }
    std::array<mmsghdr, maxBatch> messages{};
    std::array<iovec, maxBatch> vectors{};
    using Control = std::array<char, CMSG_SPACE(sizeof(uint16_t))>;
    std::array<Control, maxBatch> controls{};
    for (int i = 0; i < count; ++i) {
        vectors[i] = iovec{const_cast<uint8_t*>(runs[i].data), runs[i].size};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        if (runs[i].size > runs[i].segmentSize) {
            messages[i].msg_hdr.msg_control = controls[i].data();
            messages[i].msg_hdr.msg_controllen = controls[i].size();
            cmsghdr* c = CMSG_FIRSTHDR(&messages[i].msg_hdr);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const auto segment = static_cast<uint16_t>(runs[i].segmentSize);
            std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
        }
    }
    for (;;) {
        const int sent = ::sendmmsg(m_fd, messages.data(), static_cast<unsigned>(count), MSG_NOSIGNAL);
        if (sent >= 0) {
            return sent;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        // A route whose device cannot segment (EIO) or whose MTU is below the segment (EINVAL, EMSGSIZE): this
        // run goes as single datagrams, which the network may fragment; after EIO no run is segmented on this
        // socket again.
        if ((error == EIO || error == EINVAL || error == EMSGSIZE) && messages[0].msg_hdr.msg_control != nullptr) {
            if (error == EIO) {
                m_segmentation = false;
            }
            return sendSingly(runs, 1);
        }
        failSocket(error);
        return -1;
    }
}

bool UdpSocket::close() {
    if (m_fd < 0) {
        return true;
    }
    const int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0) {
        return failSocket(errno);
    }
    return true;
}

} // namespace platform
