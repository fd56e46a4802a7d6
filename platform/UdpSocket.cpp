/*
 * Gives an IPv4 UDP socket the behaviour of a connected one without connecting it in the kernel,
 * and sends and receives datagrams singly or in batches. connect checks the route on a throwaway
 * socket, binds an ephemeral port, records the peer and attaches a filter. From then on every send
 * names the peer and every receive drops datagrams from elsewhere. Batches go through sendmmsg and
 * recvmmsg with at most maxBatch messages per call. sendRuns hands runs to the kernel for UDP
 * segmentation when enableSegmentation found it, and otherwise sendSingly cuts them into
 * datagrams. Failures leave a Winsock-style code as the last error, and create must come first
 * because every other call works on its descriptor.
 */
#include "platform/UdpSocket.h"

#include "platform/LastError.h"
#include "platform/PacketOffload.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace platform {

// Maps the errno values a socket call gives to Winsock codes. Any other value goes through
// win32FromErrno, so some last error is always produced.
uint32_t wsaFromErrno(int errnoValue) {
    switch (errnoValue) {
    case 0:
        return win32::Success;
    case EINTR:
        return wsa::Interrupted;
    case EBADF:
        return wsa::BadDescriptor;
    case EFAULT:
        return wsa::Fault;
    case ENOTSOCK:
        return wsa::NotSocket;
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

sockaddr_in socketAddress(uint32_t address, uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_addr.s_addr = htonl(address);
    result.sin_port = htons(port);
    return result;
}

// Whether a received datagram's source, as recvmmsg filled it in, is the peer.
bool isPeer(const sockaddr_in& source, socklen_t length, const sockaddr_in& peer) {
    // The length check rejects a source the kernel did not fill as a full sockaddr_in, so a
    // foreign or truncated address never matches.
    return length >= sizeof(sockaddr_in) && source.sin_family == AF_INET &&
           source.sin_addr.s_addr == peer.sin_addr.s_addr && source.sin_port == peer.sin_port;
}

} // namespace

UdpSocket::~UdpSocket() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

// The peer fields are copied as they are; clearing other.m_hasPeer is enough for the moved-from
// object not to name a peer.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_hasPeer(std::exchange(other.m_hasPeer, false)),
      m_peerAddress(other.m_peerAddress), m_peerPort(other.m_peerPort),
      m_segmentation(std::exchange(other.m_segmentation, false)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = std::exchange(other.m_fd, -1);
        m_hasPeer = std::exchange(other.m_hasPeer, false);
        m_peerAddress = other.m_peerAddress;
        m_peerPort = other.m_peerPort;
        m_segmentation = std::exchange(other.m_segmentation, false);
    }
    return *this;
}

// The new socket is opened before the old one is closed, so a failure keeps the current
// descriptor. The peer and segmentation belong to the old descriptor and are reset.
bool UdpSocket::create() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        return failSocket(errno);
    }
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = fd;
    m_hasPeer = false;
    m_segmentation = false;
    return true;
}

// IP_PMTUDISC_DONT leaves the don't-fragment bit clear, so a datagram bigger than the path's MTU
// is fragmented instead of refused.
bool UdpSocket::allowFragmentation() {
    const int value = IP_PMTUDISC_DONT;
    if (::setsockopt(m_fd, IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof(value)) != 0) {
        return failSocket(errno);
    }
    return true;
}

// The forcing options go beyond the system's buffer limits but need privilege. When one is refused
// the plain option is tried, and the errno reported is that of the plain call.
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
    const sockaddr_in peer = socketAddress(address, port);
    // A connect of a socket of its own tells whether there is a route, as the connect of this one would; this one
    // is never connected in the kernel, so that no ICMP error reaches it.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (probe < 0) {
        return failSocket(errno);
    }
    const bool routed = ::connect(probe, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) == 0;
    const int routeError = errno;
    ::close(probe);
    if (!routed) {
        return failSocket(routeError);
    }
    // A socket without a port gets an ephemeral one now, so localPort() has a value before the
    // first send; a socket already bound keeps its port.
    if (localPort() == 0) {
        const sockaddr_in any = socketAddress(INADDR_ANY, 0);
        if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
            return failSocket(errno);
        }
    }
    m_hasPeer = true;
    m_peerAddress = address;
    m_peerPort = port;
    // The kernel drops others' datagrams before they take room in the receive buffer, as it would for a connected
    // socket; the check on receive stays for a kernel that refuses the filter.
    const sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF) + 12), // IPv4 source address
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, address, 0, 3),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0), // UDP source port
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, port, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffffU),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    // The filter loads the IPv4 source address and the UDP source port, which classic BPF reads in
    // network order and so compares with the host-order values. A mismatch jumps to the final
    // return 0, which drops the datagram, while a match keeps all of it.
    const sock_fprog filter{static_cast<unsigned short>(std::size(program)), const_cast<sock_filter*>(program)};
    ::setsockopt(m_fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof(filter));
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
    const sockaddr_in peer = socketAddress(m_peerAddress, m_peerPort);
    for (;;) {
        // With a peer, each datagram names it through sendto, since the kernel socket stays
        // unconnected. EINTR is retried, and any other error gives -1.
        const ssize_t n =
            m_hasPeer ? ::sendto(m_fd, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer))
                      : ::send(m_fd, data, size, MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<long>(n);
        }
        if (errno != EINTR) {
            failSocket(errno);
            return -1;
        }
    }
}

// After 64 foreign datagrams it gives up with WouldBlock as the last error, the same as an empty
// queue, so a poll loop comes back later. Each foreign datagram has been written into the buffer
// meanwhile.
long UdpSocket::receive(uint8_t* buffer, std::size_t capacity) {
    const sockaddr_in peer = socketAddress(m_peerAddress, m_peerPort);
    // Others' datagrams are passed over, a bounded number per call.
    for (int tries = 0; tries < 64;) {
        sockaddr_in source{};
        socklen_t length = sizeof(source);
        const ssize_t n = ::recvfrom(m_fd, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&source), &length);
        if (n >= 0) {
            if (!m_hasPeer || isPeer(source, length, peer)) {
                return static_cast<long>(n);
            }
            ++tries;
            continue;
        }
        if (errno != EINTR) {
            failSocket(errno);
            return -1;
        }
    }
    failSocket(EAGAIN);
    return -1;
}

namespace {
// Upper bound on messages per sendmmsg or recvmmsg. The per-call arrays are sized by it on the
// stack, and larger counts are clipped, not rejected.
constexpr int maxBatch = 64;
}

// Returns how many of the first count datagrams left, which may be fewer than asked; the caller
// resends the rest. All messages point at the one peer address on the stack.
int UdpSocket::sendBatch(const uint8_t* const* datagrams, const std::size_t* sizes, int count) {
    count = std::min(count, maxBatch);
    std::array<mmsghdr, maxBatch> messages{};
    std::array<iovec, maxBatch> vectors{};
    sockaddr_in peer = socketAddress(m_peerAddress, m_peerPort);
    for (int i = 0; i < count; ++i) {
        vectors[i] = iovec{const_cast<uint8_t*>(datagrams[i]), sizes[i]};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        if (m_hasPeer) {
            messages[i].msg_hdr.msg_name = &peer;
            messages[i].msg_hdr.msg_namelen = sizeof(peer);
        }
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

// Each buffer takes one datagram of at most capacity bytes. With segmentSizes, each message also
// gets room for one int control message, and its UDP_GRO value reports the segment size of a
// coalesced datagram, 0 when none was given.
int UdpSocket::receiveBatch(uint8_t* const* buffers, std::size_t capacity, std::size_t* sizes, int count,
                            std::size_t* segmentSizes) {
    count = std::min(count, maxBatch);
    std::array<mmsghdr, maxBatch> messages{};
    std::array<iovec, maxBatch> vectors{};
    std::array<sockaddr_in, maxBatch> sources{};
    using Control = std::array<char, CMSG_SPACE(sizeof(int))>;
    std::array<Control, maxBatch> controls{};
    for (int i = 0; i < count; ++i) {
        vectors[i] = iovec{buffers[i], capacity};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &sources[i];
        messages[i].msg_hdr.msg_namelen = sizeof(sources[i]);
        if (segmentSizes != nullptr) {
            messages[i].msg_hdr.msg_control = controls[i].data();
            messages[i].msg_hdr.msg_controllen = controls[i].size();
        }
    }
    const sockaddr_in peer = socketAddress(m_peerAddress, m_peerPort);
    for (;;) {
        const int received = ::recvmmsg(m_fd, messages.data(), static_cast<unsigned>(count), 0, nullptr);
        if (received < 0) {
            if (errno == EINTR) {
                continue;
            }
            failSocket(errno);
            return -1;
        }
        // The peer's datagrams move up over the places of others' ones, which are dropped.
        int kept = 0;
        for (int i = 0; i < received; ++i) {
            if (m_hasPeer && !isPeer(sources[i], messages[i].msg_hdr.msg_namelen, peer)) {
                continue;
            }
            // Example: of three received datagrams the second is foreign. The first stays in slot
            // 0 and the third moves to slot 1, so 2 is returned; a batch of only foreign datagrams
            // returns 0.
            if (kept != i) {
                std::memmove(buffers[kept], buffers[i], messages[i].msg_len);
            }
            sizes[kept] = messages[i].msg_len;
            if (segmentSizes != nullptr) {
                segmentSizes[kept] = 0;
                for (cmsghdr* c = CMSG_FIRSTHDR(&messages[i].msg_hdr); c != nullptr;
                     c = CMSG_NXTHDR(&messages[i].msg_hdr, c)) {
                    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                        int segment = 0;
                        std::memcpy(&segment, CMSG_DATA(c), sizeof(segment));
                        segmentSizes[kept] = segment > 0 ? static_cast<std::size_t>(segment) : 0;
                    }
                }
            }
            ++kept;
        }
        return kept;
    }
}

// Only probes: a getsockopt of UDP_SEGMENT succeeds where the kernel knows the option, and the
// segment size itself goes with each message in sendRuns. The flag is cleared first, so a probe
// that fails leaves segmentation off.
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

// Asks the kernel to merge incoming datagrams, and receiveBatch learns each one's segment size
// from its control message. The result is not stored on the object.
bool UdpSocket::enableReceiveCoalescing() {
    if (offloadsForcedOff()) {
        return false;
    }
    const int on = 1;
    return ::setsockopt(m_fd, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
}

// Cuts each run into datagrams of segmentSize bytes (at least 1) and sends them with sendBatch.
// The result counts runs, not datagrams, as sendRuns's does.
int UdpSocket::sendSingly(const DatagramRun* runs, int count) {
    std::array<const uint8_t*, maxBatch> datagrams{};
    std::array<std::size_t, maxBatch> sizes{};
    std::array<int, maxBatch> runOf{};
    int n = 0;
    for (int r = 0; r < count; ++r) {
        const std::size_t segment = std::max<std::size_t>(runs[r].segmentSize, 1);
        const std::size_t inRun = (runs[r].size + segment - 1) / segment;
        // A later run that would not fit in the batch as a whole is left for the next call; only
        // the first run may be cut short at maxBatch datagrams.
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
    // Example: runs of 3000 and 1000 bytes with 1000-byte segments give five datagrams with runOf
    // 0,0,0,1,1. If all are sent the result is 2; a failure after four returns max(1, 1) = 1, and
    // one after two returns max(0, 1) = 1.
    return done == n ? runOf[n - 1] + 1 : std::max(runOf[done - 1], 1);
}

// Each run is one message; a run longer than its segmentSize carries a UDP_SEGMENT control
// message, and the kernel cuts it into datagrams of that size, the last one possibly shorter.
// Returns the number of runs sent, at most maxBatch.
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
    sockaddr_in peer = socketAddress(m_peerAddress, m_peerPort);
    for (int i = 0; i < count; ++i) {
        vectors[i] = iovec{const_cast<uint8_t*>(runs[i].data), runs[i].size};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        if (m_hasPeer) {
            messages[i].msg_hdr.msg_name = &peer;
            messages[i].msg_hdr.msg_namelen = sizeof(peer);
        }
        if (runs[i].size > runs[i].segmentSize) {
            messages[i].msg_hdr.msg_control = controls[i].data();
            messages[i].msg_hdr.msg_controllen = controls[i].size();
            cmsghdr* c = CMSG_FIRSTHDR(&messages[i].msg_hdr);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            // UDP_SEGMENT takes a 16-bit size, so segmentSize is cut to its low 16 bits here.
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
            // Only the first run is resent: sendmmsg reports an error only when its first message
            // failed, and the count of 1 tells the caller where to go on.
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
    // The descriptor is cleared before ::close, so the object counts as closed even when close
    // reports an error.
    const int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0) {
        return failSocket(errno);
    }
    return true;
}

} // namespace platform
