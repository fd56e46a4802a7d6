#include "platform/TunDevice.h"

#include "platform/LastError.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <mutex>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

// The 10-byte header in front of every packet with IFF_VNET_HDR, in the machine's byte order (the kernel's
// virtio-net header; its own definition does not compile as C++).
struct VnetHeader {
    uint8_t flags;
    uint8_t gsoType;
    uint16_t headerLength;
    uint16_t segmentSize;
    uint16_t checksumStart;
    uint16_t checksumOffset;
};
static_assert(sizeof(VnetHeader) == 10);

constexpr uint8_t vnetNeedsChecksum = 1;
constexpr uint8_t vnetGsoNone = 0;
constexpr uint8_t vnetGsoTcp4 = 1;
constexpr uint8_t vnetGsoTcp6 = 4;
constexpr uint8_t vnetGsoUdp = 5;
constexpr uint8_t vnetGsoEcn = 0x80;
// UDP segmentation offloads, newer than the build system's kernel headers.
constexpr unsigned tunOffloadUdp4 = 0x20;
constexpr unsigned tunOffloadUdp6 = 0x40;

// The descriptor of a new interface, or -1 with errno set.
int openInterface(const char* name, std::size_t nameLength, short flags) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ifreq request{};
    request.ifr_flags = flags;
    std::memcpy(request.ifr_name, name, nameLength);
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The interfaces this process created. An index is not given out again within its network namespace while the
// system runs, but each namespace has indexes of its own: the namespace is told by its cookie, which no later
// namespace gets again (its inode number may be).
struct CreatedInterface {
    uint64_t space = 0;
    int index = 0;
    std::string name;
};
std::mutex createdMutex;
std::vector<CreatedInterface> created;

// The calling thread's network namespace (0 when unknown).
uint64_t networkNamespace() {
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return 0;
    }
    uint64_t cookie = 0;
    socklen_t size = sizeof cookie;
    if (::getsockopt(sock, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &size) != 0) {
        cookie = 0;
    }
    ::close(sock);
    return cookie;
}

bool interfaceExists(int index) {
    char name[IF_NAMESIZE] = {};
    return ::if_indextoname(static_cast<unsigned>(index), name) != nullptr;
}

// Once an interface of ours is gone its index is nobody's; forgotten, it cannot be taken for a later one.
void forgetGoneInterface(int index) {
    if (index == 0 || interfaceExists(index)) {
        return;
    }
    const uint64_t space = networkNamespace();
    std::lock_guard lock(createdMutex);
    created.erase(std::remove_if(created.begin(), created.end(),
                                 [&](const CreatedInterface& c) { return c.space == space && c.index == index; }),
                  created.end());
}

void rememberIfCreated(int fd, int index, const std::string& name) {
    ifreq request{};
    // A persistent interface was there before this descriptor joined it: someone else's.
    if (::ioctl(fd, TUNGETIFF, &request) != 0 || (request.ifr_flags & IFF_PERSIST) != 0) {
        return;
    }
    std::lock_guard lock(createdMutex);
    created.push_back({networkNamespace(), index, name});
}

std::string refusal(const char* step, int error) {
    return std::string(step) + ": " + std::strerror(error);
}

// Asks for the offloads on an interface opened with IFF_VNET_HDR: empty when all were taken, else what failed.
std::string enableOffloads(int fd) {
    int headerSize = sizeof(VnetHeader);
    if (::ioctl(fd, TUNSETVNETHDRSZ, &headerSize) != 0) {
        return refusal("TUNSETVNETHDRSZ", errno);
    }
    const unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    // UDP segmentation came later than TCP's; without it the TCP offloads are still worth having.
    if (::ioctl(fd, TUNSETOFFLOAD, tcp | tunOffloadUdp4 | tunOffloadUdp6) != 0 &&
        ::ioctl(fd, TUNSETOFFLOAD, tcp) != 0) {
        return refusal("TUNSETOFFLOAD", errno);
    }
    return {};
}

} // namespace

TunDevice::TunDevice(const std::string& name, bool offloads) {
    if (name.empty() || name.size() >= IFNAMSIZ) {
        setLastError(win32::InvalidParameter);
        return;
    }
    int fd = -1;
    if (offloads && offloadsForcedOff()) {
        m_offloadRefusal = "switched off for tests";
    } else if (offloads) {
        fd = openInterface(name.c_str(), name.size(), IFF_TUN | IFF_NO_PI | IFF_VNET_HDR);
        if (fd < 0) {
            m_offloadRefusal = refusal("IFF_VNET_HDR", errno);
        } else if (m_offloadRefusal = enableOffloads(fd); !m_offloadRefusal.empty()) {
            // The header cannot be switched off again on this descriptor; closing it removes the interface.
            ::close(fd);
            fd = -1;
        } else {
            m_offloads = true;
        }
    }
    if (fd < 0) {
        fd = openInterface(name.c_str(), name.size(), IFF_TUN | IFF_NO_PI);
    }
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return;
    }
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) {
        const int error = errno;
        ::close(fd);
        m_offloads = false;
        setLastErrorFromErrno(error);
        return;
    }
    m_fd = fd;
    m_ifIndex = static_cast<int>(index);
    m_name = name;
    rememberIfCreated(fd, m_ifIndex, name);
}

TunDevice::~TunDevice() {
    close();
}

TunDevice::TunDevice(TunDevice&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_ifIndex(std::exchange(other.m_ifIndex, 0)),
      m_name(std::move(other.m_name)), m_offloads(std::exchange(other.m_offloads, false)),
      m_offloadRefusal(std::move(other.m_offloadRefusal)) {}

TunDevice& TunDevice::operator=(TunDevice&& other) noexcept {
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
        m_ifIndex = std::exchange(other.m_ifIndex, 0);
        m_name = std::move(other.m_name);
        m_offloads = std::exchange(other.m_offloads, false);
        m_offloadRefusal = std::move(other.m_offloadRefusal);
    }
    return *this;
}

void TunDevice::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
        forgetGoneInterface(m_ifIndex);
    }
}

namespace {

PacketOffload offloadFrom(const VnetHeader& header) {
    PacketOffload offload;
    offload.needsChecksum = (header.flags & vnetNeedsChecksum) != 0;
    switch (header.gsoType & ~vnetGsoEcn) {
    case vnetGsoTcp4:
        offload.segmentation = PacketOffload::Segmentation::Tcp4;
        break;
    case vnetGsoTcp6:
        offload.segmentation = PacketOffload::Segmentation::Tcp6;
        break;
    case vnetGsoUdp:
        offload.segmentation = PacketOffload::Segmentation::Udp;
        break;
    default:
        break;
    }
    offload.headerLength = header.headerLength;
    offload.segmentSize = header.segmentSize;
    offload.checksumStart = header.checksumStart;
    offload.checksumOffset = header.checksumOffset;
    return offload;
}

VnetHeader headerFrom(const PacketOffload& offload) {
    VnetHeader header{};
    header.flags = offload.needsChecksum ? vnetNeedsChecksum : 0;
    switch (offload.segmentation) {
    case PacketOffload::Segmentation::None:
        header.gsoType = vnetGsoNone;
        break;
    case PacketOffload::Segmentation::Tcp4:
        header.gsoType = vnetGsoTcp4;
        break;
    case PacketOffload::Segmentation::Tcp6:
        header.gsoType = vnetGsoTcp6;
        break;
    case PacketOffload::Segmentation::Udp:
        header.gsoType = vnetGsoUdp;
        break;
    }
    header.headerLength = offload.headerLength;
    header.segmentSize = offload.segmentSize;
    header.checksumStart = offload.checksumStart;
    header.checksumOffset = offload.checksumOffset;
    return header;
}

} // namespace

long TunDevice::read(uint8_t* buffer, std::size_t capacity) {
    PacketOffload ignored;
    return read(buffer, capacity, ignored);
}

long TunDevice::read(uint8_t* buffer, std::size_t capacity, PacketOffload& offload) {
    offload = PacketOffload{};
    VnetHeader header{};
    iovec parts[2] = {{&header, sizeof(header)}, {buffer, capacity}};
    for (;;) {
        const ssize_t n = m_offloads ? ::readv(m_fd, parts, 2) : ::read(m_fd, buffer, capacity);
        if (n >= 0) {
            if (!m_offloads) {
                return static_cast<long>(n);
            }
            if (static_cast<std::size_t>(n) < sizeof(header)) {
                return 0; // nothing the kernel would hand over; taken as no packet
            }
            offload = offloadFrom(header);
            return static_cast<long>(static_cast<std::size_t>(n) - sizeof(header));
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        setLastErrorFromErrno(errno);
        return -1;
    }
}

TunDevice::WriteResult TunDevice::write(const uint8_t* packet, std::size_t length, const PacketOffload& offload) {
    const PacketPart whole{packet, length};
    return write(&whole, 1, offload);
}

TunDevice::WriteResult TunDevice::write(const PacketPart* parts, std::size_t count, const PacketOffload& offload) {
    VnetHeader header = headerFrom(offload);
    std::array<iovec, maxWriteParts + 1> vectors{};
    if (count == 0 || count > maxWriteParts) {
        return WriteResult::Rejected;
    }
    std::size_t used = 0;
    if (m_offloads) {
        vectors[used++] = {&header, sizeof(header)};
    }
    for (std::size_t i = 0; i < count; ++i) {
        vectors[used++] = {const_cast<uint8_t*>(parts[i].data), parts[i].size};
    }
    for (;;) {
        const ssize_t n = ::writev(m_fd, vectors.data(), static_cast<int>(used));
        if (n >= 0) {
            return WriteResult::Written;
        }
        const int error = errno;
        switch (error) {
        case EINTR:
            continue;
        // What the packet itself may bring about (the decrypted packet is anyone's behind the gateway) never
        // ends the tunnel: only a descriptor that no longer names a working interface does.
        case EBADF:
        case EBADFD: // deleted under the descriptor
        case ENODEV:
        case ENXIO:
        case EFAULT:
            setLastErrorFromErrno(error);
            return WriteResult::Failed;
        case EAGAIN:
        case ENOBUFS:
        case ENOMEM:
            return WriteResult::QueueFull;
        case EIO:
            return WriteResult::Down;
        default:
            // EINVAL (not IP, a header the system refuses), EMSGSIZE and whatever else is said of one packet.
            setLastErrorFromErrno(error);
            return WriteResult::Rejected;
        }
    }
}

std::vector<int> createdInterfaces(const std::string& name) {
    std::vector<int> indexes;
    const uint64_t space = networkNamespace();
    std::lock_guard lock(createdMutex);
    for (auto entry = created.begin(); entry != created.end();) {
        if (space == 0 || entry->space != space) {
            ++entry;
            continue;
        }
        char current[IF_NAMESIZE] = {};
        if (::if_indextoname(static_cast<unsigned>(entry->index), current) == nullptr) {
            entry = created.erase(entry); // gone: its index cannot name one of ours again
            continue;
        }
        if (entry->name == name && current == name) {
            indexes.push_back(entry->index);
        }
        ++entry;
    }
    return indexes;
}

bool canOpenTunDevice() {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    ::close(fd);
    return true;
}

uint32_t tunDriverVersion(const std::string& ifName) {
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return 0;
    }
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof(request.ifr_name), "%s", ifName.c_str());
    request.ifr_data = reinterpret_cast<char*>(&info);
    const int rc = ::ioctl(sock, SIOCETHTOOL, &request);
    ::close(sock);
    if (rc != 0) {
        return 0;
    }
    unsigned major = 0;
    unsigned minor = 0;
    if (std::sscanf(info.version, "%u.%u", &major, &minor) != 2) {
        return 0;
    }
    return ((major & 0xffu) << 16) | (minor & 0xffu);
}

} // namespace platform
