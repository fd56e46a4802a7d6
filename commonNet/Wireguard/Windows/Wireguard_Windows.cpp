// The three workers of a WireGuard tunnel and what they do with each engine result.
#include "Exception.h"
#include "Logger.h"
#include "Terminal/AddressRewrite.h"
#include "Wireguard/Wireguard.h"
#include "platform/LastError.h"
#include "platform/PacketOffload.h"
#include "platform/UdpSocket.h"
#include "platform/Wait.h"

#include <algorithm>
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

// Datagrams per socket call.
constexpr int socketBatch = 32;

std::vector<uint8_t> engineBuffer() {
    return std::vector<uint8_t>(WG_BUFFER_SIZE, 0);
}

// A thread's own set of engine-sized buffers, allocated once when it starts.
class EngineBuffers {
public:
    explicit EngineBuffers(int count) : m_storage(static_cast<std::size_t>(count) * WG_BUFFER_SIZE, 0) {
        for (int i = 0; i < count; ++i) {
            m_pointers.push_back(m_storage.data() + static_cast<std::size_t>(i) * WG_BUFFER_SIZE);
        }
    }
    uint8_t* const* pointers() { return m_pointers.data(); }

private:
    std::vector<uint8_t> m_storage;
    std::vector<uint8_t*> m_pointers;
};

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
    // Datagrams are taken from the socket a batch per call; each still gets exactly one decapsulation, into an
    // output buffer of its own, so that on an adapter with offloads the batch's consecutive segments of one TCP
    // connection reach it merged. Nothing waits for more datagrams than the socket had.
    EngineBuffers inputs(socketBatch);
    EngineBuffers outputs(socketBatch);
    std::array<std::size_t, socketBatch> sizes{};
    std::array<uint8_t*, socketBatch> toAdapter{};
    std::array<std::size_t, socketBatch> toAdapterSizes{};
    const bool coalesce = m_tunnel.offloads();
    const platform::OffloadWrite writeToAdapter = [this](const uint8_t* packet, std::size_t length,
                                                         const platform::PacketOffload& offload) {
        return m_tunnel.writeData(packet, length, offload);
    };
    const Terminal::TerminalTablesManager& tables = Terminal::TerminalTablesManager::getInstance();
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
        // At most 128 datagrams, then the stop event is looked at again.
        int taken = 0;
        while (taken < datagramsPerWakeUp) {
            const int wanted = std::min(socketBatch, datagramsPerWakeUp - taken);
            const int count = m_udpSocket.receiveBatch(inputs.pointers(), WG_BUFFER_SIZE, sizes.data(), wanted);
            if (count < 0) {
                const uint32_t code = platform::getLastError();
                if (code == platform::wsa::WouldBlock) {
                    break;
                }
                if (!handleReceiveError(code)) {
                    return;
                }
                ++taken;
                continue;
            }
            taken += count;
            std::size_t pendingForAdapter = 0;
            for (int i = 0; i < count; ++i) {
                if (sizes[i] == 0) {
                    logger->debug("Empty UDP packet received ?");
                    continue;
                }
                uint8_t* output = outputs.pointers()[i];
                const wireguard_result result = wg_decapsulate(m_wireguardTunnel.get(), inputs.pointers()[i],
                                                               static_cast<uint32_t>(sizes[i]), output, WG_BUFFER_SIZE);
                if (result.op == WRITE_TO_TUNNEL_IPV4 && tables.isTerminalMode() &&
                    !Terminal::rewriteInbound(output, result.size, tables.getSourceIP())) {
                    continue;
                }
                if (coalesce && (result.op == WRITE_TO_TUNNEL_IPV4 || result.op == WRITE_TO_TUNNEL_IPV6)) {
                    toAdapter[pendingForAdapter] = output;
                    toAdapterSizes[pendingForAdapter++] = result.size;
                    continue;
                }
                if (!processWireguardData(result, output)) {
                    logger->debug("Thread for reading from socket ends: the adapter is gone");
                    return;
                }
            }
            if (!platform::writeCoalesced(toAdapter.data(), toAdapterSizes.data(), pendingForAdapter, WG_BUFFER_SIZE,
                                          writeToAdapter)) {
                m_networkError.store(true);
                logger->debug("Thread for reading from socket ends: the adapter is gone");
                return;
            }
            if (count < wanted) {
                break; // nothing more is waiting
            }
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
    // Each packet is encapsulated into its own output buffer; the datagrams leave a batch per call, at the
    // latest when the adapter has nothing more to read. A super-packet from an adapter with offloads is cut
    // into its segments first, one at a time, each sealed on its own.
    std::vector<uint8_t> input = engineBuffer();
    std::vector<uint8_t> segment = engineBuffer();
    platform::SegmentSplitter splitter;
    EngineBuffers outputs(socketBatch);
    std::array<std::size_t, socketBatch> sizes{};
    int pending = 0;
    const auto encapsulate = [&](const uint8_t* packet, uint64_t size) {
        uint8_t* output = outputs.pointers()[pending];
        const wireguard_result encapsulated =
            wg_encapsulate(m_wireguardTunnel.get(), packet, static_cast<uint32_t>(size), output, WG_BUFFER_SIZE);
        if (encapsulated.op != WRITE_TO_NETWORK) {
            processWireguardData(encapsulated, output);
            return;
        }
        sizes[pending++] = encapsulated.size;
        if (pending == socketBatch) {
            sendDatagrams(outputs.pointers(), sizes.data(), pending);
            pending = 0;
        }
    };
    const Terminal::TerminalTablesManager& tables = Terminal::TerminalTablesManager::getInstance();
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
            platform::PacketOffload offload;
            const std::optional<uint64_t> read = m_tunnel.readData(input.data(), input.size(), offload);
            // An adapter someone deleted ends this tunnel, never the service: the session sees the network
            // error and connects again.
            if (!read) {
                m_networkError.store(true);
                logger->debug("Thread for reading from utun ends: the adapter is gone");
                return;
            }
            const uint64_t size = *read;
            if (size == 0) {
                break;
            }
            const bool super = offload.segmentation != platform::PacketOffload::Segmentation::None;
            if (!super && offload.needsChecksum &&
                !platform::completeChecksum(input.data(), size, offload.checksumStart, offload.checksumOffset)) {
                continue;
            }
            // On a terminal server each user's connections leave under that user's virtual address; a
            // super-packet's header is rewritten once and its segments inherit it.
            if (tables.isTerminalMode() && !Terminal::rewriteOutbound(input.data(), size, tables)) {
                continue;
            }
            if (!super) {
                encapsulate(input.data(), size);
                continue;
            }
            if (!splitter.reset(input.data(), size, offload)) {
                logger->debug("Dropped a super-packet of {} bytes that does not split", size);
                continue;
            }
            for (std::size_t i = 0; i < splitter.count(); ++i) {
                encapsulate(segment.data(), splitter.write(i, segment.data()));
            }
        }
        sendDatagrams(outputs.pointers(), sizes.data(), pending);
        pending = 0;
    }
}

void Wireguard::sendDatagrams(const uint8_t* const* datagrams, const std::size_t* sizes, int count) {
    int done = 0;
    while (done < count) {
        const int sent = m_udpSocket.sendBatch(datagrams + done, sizes + done, count - done);
        if (sent < 0) {
            handleSendError(platform::getLastError());
            ++done; // that datagram is not retried
            continue;
        }
        done += sent;
    }
}

void Wireguard::handleSendError(uint32_t code) {
    if (isNetworkError(code)) {
        if (!m_networkError.exchange(true)) {
            logger->warn("Network error on UDP packet send: {}", code);
        }
    } else {
        logger->debug("Ignoring error from UDP packet send:  {}", code);
    }
}

bool Wireguard::processWireguardData(const wireguard_result& result, const uint8_t* buffer) {
    switch (result.op) {
    case WIREGUARD_DONE:
    case WIREGUARD_ERROR:
        return true;
    case WRITE_TO_NETWORK: {
        const long sent = m_udpSocket.send(buffer, result.size);
        if (sent < 0) {
            handleSendError(platform::getLastError());
            return true;
        }
        if (static_cast<uint64_t>(sent) != result.size) {
            throw tavro::Exception("Sent truncated packet: {} != {}.", sent, result.size);
        }
        return true;
    }
    case WRITE_TO_TUNNEL_IPV4:
    case WRITE_TO_TUNNEL_IPV6:
        if (!m_tunnel.writeData(buffer, result.size)) {
            m_networkError.store(true);
            return false;
        }
        return true;
    default:
        throw tavro::Exception("Unknown Wireguard result op {}", static_cast<int>(result.op));
    }
}

} // namespace wireguard
