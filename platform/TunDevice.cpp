#include "platform/TunDevice.h"

#include "platform/LastError.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace platform {

TunDevice::TunDevice(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ) {
        setLastError(win32::InvalidParameter);
        return;
    }
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return;
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(request.ifr_name, name.c_str(), name.size());
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        const int error = errno;
        ::close(fd);
        setLastErrorFromErrno(error);
        return;
    }
    const unsigned index = ::if_nametoindex(request.ifr_name);
    if (index == 0) {
        const int error = errno;
        ::close(fd);
        setLastErrorFromErrno(error);
        return;
    }
    m_fd = fd;
    m_ifIndex = static_cast<int>(index);
    m_name = request.ifr_name;
}

TunDevice::~TunDevice() {
    close();
}

TunDevice::TunDevice(TunDevice&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_ifIndex(std::exchange(other.m_ifIndex, 0)),
      m_name(std::move(other.m_name)) {}

TunDevice& TunDevice::operator=(TunDevice&& other) noexcept {
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
        m_ifIndex = std::exchange(other.m_ifIndex, 0);
        m_name = std::move(other.m_name);
    }
    return *this;
}

void TunDevice::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

long TunDevice::read(uint8_t* buffer, std::size_t capacity) {
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, capacity);
        if (n >= 0) {
            return static_cast<long>(n);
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

TunDevice::WriteResult TunDevice::write(const uint8_t* packet, std::size_t length) {
    for (;;) {
        const ssize_t n = ::write(m_fd, packet, length);
        if (n >= 0) {
            return WriteResult::Written;
        }
        switch (errno) {
        case EINTR:
            continue;
        case EAGAIN:
        case ENOBUFS:
            return WriteResult::QueueFull;
        case EINVAL:
            return WriteResult::Rejected;
        case EIO:
            return WriteResult::Down;
        default:
            setLastErrorFromErrno(errno);
            return WriteResult::Failed;
        }
    }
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
