// The three workers of a WireGuard tunnel and what they do with each engine result.
#include "Exception.h"
#include "Logger.h"
#include "Wireguard/Wireguard.h"
#include "platform/LastError.h"
#include "platform/UdpSocket.h"
#include "platform/Wait.h"

#include <array>
#include <vector>
#include <wgengine/wgengine.h>

TAVRO_UNIT_LOGGER(logger);

namespace wireguard {

namespace {

constexpr int timerIntervalMs = 100;
constexpr int datagramsPerWakeUp = 128;

bool isNetworkError(uint32_t code) {
    switch (code) {
    case platform::wsa::AddressNotAvailable:
    case platform::wsa::NetworkDown:
    case platform::wsa::NetworkUnreachable:
    case platform::wsa::HostDown:
    case platform::wsa::HostUnreachable:
        return true;
    default:
        return false;
    }
}

std::vector<uint8_t> engineBuffer() {
    return std::vector<uint8_t>(WG_BUFFER_SIZE, 0);
}

} // namespace

void Wireguard::keepAliveThreadFunction(StopToken& token) {
    logger->debug("Keep-alive thread is started");
    std::vector<uint8_t> output = engineBuffer();
    processWireguardData(wg_force_handshake(m_wireguardTunnel.get(), output.data(), WG_BUFFER_SIZE), output.data());
    const std::array<int, 1> fds = {token.stopEvent.fd()};
    for (;;) {
        const int result = platform::waitForAny(fds, timerIntervalMs);
        if (result == 0) {
            logger->debug("Keep-alive thread is stopped");
            return;
        }
        if (result != platform::waitTimeout) {
            throw tavro::Exception("Failed to call WaitForSingleObject. {}", WindowsErrorCode());
        }
        processWireguardData(wg_tick(m_wireguardTunnel.get(), output.data(), WG_BUFFER_SIZE), output.data());
    }
}

void Wireguard::udpSocketReadThreadFunction(StopToken& token) {
    logger->debug("Thread for read from socket is started");
    std::vector<uint8_t> input = engineBuffer();
    std::vector<uint8_t> output = engineBuffer();
    const std::array<int, 2> fds = {m_udpSocket.fd(), token.stopEvent.fd()};
    for (;;) {
        // Under steady traffic the socket is always ready and would win every wait: the flag is what is
        // looked at between two batches.
        const int result = token.stopRequested.load() ? 1 : platform::waitForAny(fds, -1);
        if (result == 1) {
            logger->debug("Thread for reading from socket is stopped");
            return;
        }
        if (result != 0) {
            throw tavro::Exception("UDPRecvThread: WaitForMultipleObjects. {}", WindowsErrorCode());
        }
        for (int i = 0; i < datagramsPerWakeUp; ++i) {
            const long size = m_udpSocket.receive(input.data(), input.size());
            if (size < 0) {
                const uint32_t code = platform::getLastError();
                if (code == platform::wsa::WouldBlock) {
                    break;
                }
                if (!handleReceiveError(code)) {
                    return;
                }
                continue;
            }
            if (size == 0) {
                logger->debug("Empty UDP packet received ?");
                continue;
            }
            processWireguardData(wg_decapsulate(m_wireguardTunnel.get(), input.data(), static_cast<uint32_t>(size),
                                                output.data(), WG_BUFFER_SIZE),
                                 output.data());
        }
    }
}

bool Wireguard::handleReceiveError(uint32_t code) {
    // The socket is connected: an ICMP answer about an earlier datagram (the gateway restarting, a route going
    // away) comes back as a receive error. None of them may end the service.
    if (code == platform::wsa::ConnectionRefused || code == platform::wsa::ConnectionReset) {
        logger->debug("Ignoring error from UDP packet receive: {}", code);
        return true;
    }
    if (isNetworkError(code)) {
        logger->debug("Network error on UDP packet receive: {}", code);
        m_networkError.store(true);
        return true;
    }
    logger->error("Error reading UDP. {}", WindowsErrorCode(code));
    m_networkError.store(true);
    return false;
}

void Wireguard::utunReadThreadFunction(StopToken& token) {
    logger->debug("Thread for reading from utun is started");
    std::vector<uint8_t> input = engineBuffer();
    std::vector<uint8_t> output = engineBuffer();
    const std::array<int, 2> fds = {m_tunnel.readWaitEvent(), token.stopEvent.fd()};
    for (;;) {
        // A busy adapter is always ready and would win every wait: the flag is what ends the reader.
        const int result = token.stopRequested.load() ? 1 : platform::waitForAny(fds, -1);
        if (result == 1) {
            logger->debug("Thread for reading from utun is stopped");
            return;
        }
        if (result != 0) {
            throw tavro::Exception("WinTunReadThread: WaitForMultipleObjects error. {}", WindowsErrorCode());
        }
        while (!token.stopRequested.load()) {
            const uint64_t size = m_tunnel.readData(input.data(), input.size());
            if (size == 0) {
                break;
            }
            processWireguardData(wg_encapsulate(m_wireguardTunnel.get(), input.data(), static_cast<uint32_t>(size),
                                                output.data(), WG_BUFFER_SIZE),
                                 output.data());
        }
    }
}

void Wireguard::processWireguardData(const wireguard_result& result, const uint8_t* buffer) {
    switch (result.op) {
    case WIREGUARD_DONE:
    case WIREGUARD_ERROR:
        return;
    case WRITE_TO_NETWORK: {
        const long sent = m_udpSocket.send(buffer, result.size);
        if (sent < 0) {
            const uint32_t code = platform::getLastError();
            if (isNetworkError(code)) {
                if (!m_networkError.exchange(true)) {
                    logger->warn("Network error on UDP packet send: {}", code);
                }
            } else {
                logger->debug("Ignoring error from UDP packet send:  {}", code);
            }
            return;
        }
        if (static_cast<uint64_t>(sent) != result.size) {
            throw tavro::Exception("Sent truncated packet: {} != {}.", sent, result.size);
        }
        return;
    }
    case WRITE_TO_TUNNEL_IPV4:
    case WRITE_TO_TUNNEL_IPV6:
        m_tunnel.writeData(buffer, result.size);
        return;
    default:
        throw tavro::Exception("Unknown Wireguard result op {}", static_cast<int>(result.op));
    }
}

} // namespace wireguard
