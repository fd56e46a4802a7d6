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

// Transport header, tag and padding that sealing adds to a packet, with room to spare.
constexpr std::size_t sealingOverhead = 64;

// Sealed datagrams waiting to leave, back to back in one buffer and grouped in runs of equal-sized datagrams
// (the last of a run may be shorter), each run to leave with one segmented send.
class SealedRuns {
public:
    uint8_t* space() { return m_buffer.data() + m_used; }
    std::size_t room() const { return m_buffer.size() - m_used; }
    bool full() const { return m_count == maxRuns; }
    // Takes the `size` bytes just sealed at space(): they join the last run where `join` allows and they fit.
    void add(std::size_t size, bool join) {
        platform::DatagramRun* last = m_count > 0 ? &m_runs[m_count - 1] : nullptr;
        if (join && last != nullptr && m_lastOpen && size <= last->segmentSize &&
            m_lastDatagrams < platform::UdpSocket::maxRunDatagrams &&
            last->size + size <= platform::UdpSocket::maxRunBytes) {
            last->size += size;
            ++m_lastDatagrams;
            m_lastOpen = size == last->segmentSize;
        } else {
            m_runs[m_count++] = platform::DatagramRun{space(), size, size};
            m_lastDatagrams = 1;
            m_lastOpen = true;
        }
        m_used += size;
    }
    const platform::DatagramRun* runs() const { return m_runs.data(); }
    int count() const { return m_count; }
    void clear() {
        m_used = 0;
        m_count = 0;
    }

private:
    static constexpr int maxRuns = 64;
    // Room for several super-packets' datagrams.
    std::vector<uint8_t> m_buffer = std::vector<uint8_t>(4 * WG_BUFFER_SIZE, 0);
    std::array<platform::DatagramRun, maxRuns> m_runs{};
    int m_count = 0;
    std::size_t m_used = 0;
    std::size_t m_lastDatagrams = 0;
    bool m_lastOpen = false;
};

// Decapsulated packets bound for the adapter, back to back in one buffer until they are written.
class PacketsForAdapter {
public:
    uint8_t* space() { return m_buffer.data() + m_used; }
    std::size_t room() const { return m_buffer.size() - m_used; }
    bool full() const { return m_count == maxPackets; }
    void add(std::size_t size) {
        m_packets[m_count] = space();
        m_sizes[m_count++] = size;
        m_used += size;
    }
    const uint8_t* const* packets() const { return m_packets.data(); }
    const std::size_t* sizes() const { return m_sizes.data(); }
    std::size_t count() const { return m_count; }
    void clear() {
        m_used = 0;
        m_count = 0;
    }

private:
    static constexpr std::size_t maxPackets = 256;
    std::vector<uint8_t> m_buffer = std::vector<uint8_t>(4 * WG_BUFFER_SIZE, 0);
    std::array<const uint8_t*, maxPackets> m_packets{};
    std::array<std::size_t, maxPackets> m_sizes{};
    std::size_t m_count = 0;
    std::size_t m_used = 0;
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
    // Datagrams are taken from the socket a batch per call (a buffer may hold several that the kernel kept
    // together); each still gets exactly one decapsulation. On an adapter with offloads the packets stand back
    // to back in one buffer until the batch is done, so that consecutive segments of one TCP connection reach
    // the adapter merged. Nothing waits for more datagrams than the socket had.
    EngineBuffers inputs(socketBatch);
    std::array<std::size_t, socketBatch> sizes{};
    std::array<std::size_t, socketBatch> segmentSizes{};
    std::vector<uint8_t> output = engineBuffer();
    std::vector<uint8_t> group = engineBuffer();
    PacketsForAdapter toAdapter;
    const bool coalesce = m_tunnel.offloads();
    const platform::OffloadWrite writeToAdapter = [this](const uint8_t* packet, std::size_t length,
                                                         const platform::PacketOffload& offload) {
        return m_tunnel.writeData(packet, length, offload);
    };
    const auto flushToAdapter = [&] {
        const bool written = platform::writeCoalesced(toAdapter.packets(), toAdapter.sizes(), toAdapter.count(),
                                                      group.data(), group.size(), writeToAdapter);
        toAdapter.clear();
        return written;
    };
    const Terminal::TerminalTablesManager& tables = Terminal::TerminalTablesManager::getInstance();
    // False when the adapter is gone.
    const auto decapsulate = [&](const uint8_t* datagram, std::size_t size) {
        if (coalesce && (toAdapter.room() < size || toAdapter.full()) && !flushToAdapter()) {
            return false;
        }
        uint8_t* out = coalesce ? toAdapter.space() : output.data();
        const wireguard_result result =
            wg_decapsulate(m_wireguardTunnel.get(), datagram, static_cast<uint32_t>(size), out,
                           static_cast<uint32_t>(coalesce ? toAdapter.room() : output.size()));
        if (result.op == WRITE_TO_TUNNEL_IPV4 && tables.isTerminalMode() &&
            !Terminal::rewriteInbound(out, result.size, tables.getSourceIP())) {
            return true;
        }
        if (coalesce && (result.op == WRITE_TO_TUNNEL_IPV4 || result.op == WRITE_TO_TUNNEL_IPV6)) {
            toAdapter.add(result.size);
            return true;
        }
        return processWireguardData(result, out);
    };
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
            const int count =
                m_udpSocket.receiveBatch(inputs.pointers(), WG_BUFFER_SIZE, sizes.data(), wanted, segmentSizes.data());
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
            for (int i = 0; i < count; ++i) {
                if (sizes[i] == 0) {
                    logger->debug("Empty UDP packet received ?");
                    continue;
                }
                const std::size_t step = segmentSizes[i] > 0 ? segmentSizes[i] : sizes[i];
                for (std::size_t at = 0; at < sizes[i]; at += step) {
                    if (!decapsulate(inputs.pointers()[i] + at, std::min(step, sizes[i] - at))) {
                        m_networkError.store(true);
                        logger->debug("Thread for reading from socket ends: the adapter is gone");
                        return;
                    }
                }
            }
            if (coalesce && !flushToAdapter()) {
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
    // Every packet read is sealed straight into the next free place of one buffer, so that the datagrams of a
    // super-packet (all of equal size: the padding rounds them alike) stand back to back and leave with one
    // segmented send; they leave a batch of runs per call, at the latest when the adapter has nothing more to
    // read. A super-packet is cut into its segments first, one at a time.
    std::vector<uint8_t> input = engineBuffer();
    std::vector<uint8_t> segment = engineBuffer();
    platform::SegmentSplitter splitter;
    SealedRuns sealed;
    bool segmentation = m_udpSocket.segmentation();
    const auto send = [&] {
        sendRuns(sealed.runs(), sealed.count());
        sealed.clear();
        if (segmentation && !m_udpSocket.segmentation()) {
            segmentation = false;
            logger->info("Datagrams leave one at a time: the system refused to segment them");
        }
    };
    const auto encapsulate = [&](const uint8_t* packet, uint64_t size) {
        if (sealed.room() < size + sealingOverhead || sealed.full()) {
            send();
        }
        uint8_t* output = sealed.space();
        const wireguard_result encapsulated = wg_encapsulate(
            m_wireguardTunnel.get(), packet, static_cast<uint32_t>(size), output, static_cast<uint32_t>(sealed.room()));
        if (encapsulated.op != WRITE_TO_NETWORK) {
            processWireguardData(encapsulated, output);
            return;
        }
        sealed.add(encapsulated.size, segmentation);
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
        send();
    }
}

void Wireguard::sendRuns(const platform::DatagramRun* runs, int count) {
    int done = 0;
    while (done < count) {
        const int sent = m_udpSocket.sendRuns(runs + done, count - done);
        if (sent < 0) {
            handleSendError(platform::getLastError());
            ++done; // that run is not retried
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
