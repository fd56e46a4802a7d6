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
#include <cstring>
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

// Packets to be sealed where they lie, each in its slot of one buffer, so that equal datagrams stand back to
// back and form runs (the last datagram of a run may be shorter) that leave with one segmented send each. The
// whole batch is sealed with one engine call.
class SealBatch {
public:
    // The place for a packet of `size` bytes; none when the batch has no room left for it.
    uint8_t* reserve(std::size_t size) {
        // A packet that starts a handshake instead comes back as the initiation, which must fit too.
        const std::size_t slot = std::max(transportSize(size), handshakeInitiationSize);
        if (m_count == maxItems || m_used + slot > m_buffer.size()) {
            return nullptr;
        }
        uint8_t* at = m_buffer.data() + m_used;
        m_items[m_count++] =
            wg_batch_item{at + WG_TRANSPORT_OFFSET, static_cast<uint32_t>(size), at, static_cast<uint32_t>(slot), {}};
        m_used += slot;
        return at + WG_TRANSPORT_OFFSET;
    }
    wg_batch_item* items() { return m_items.data(); }
    uint32_t count() const { return static_cast<uint32_t>(m_count); }
    // After sealing: the datagrams to send in runs (joined where `join` allows), anything else to `other`.
    template <typename Other> void collect(bool join, Other&& other) {
        m_runCount = 0;
        for (std::size_t i = 0; i < m_count; ++i) {
            const wg_batch_item& item = m_items[i];
            if (item.result.op == WRITE_TO_NETWORK) {
                add(item.dst, item.result.size, join);
            } else {
                other(item.result, item.dst);
            }
        }
    }
    const platform::DatagramRun* runs() const { return m_runs.data(); }
    int runCount() const { return static_cast<int>(m_runCount); }
    void clear() {
        m_used = 0;
        m_count = 0;
        m_runCount = 0;
    }

private:
    static constexpr std::size_t maxItems = 256;
    static constexpr std::size_t handshakeInitiationSize = 148;
    // Header, padding to 16 bytes and tag around a packet.
    static std::size_t transportSize(std::size_t size) { return 16 + ((size + 15) & ~std::size_t(15)) + 16; }

    void add(const uint8_t* data, std::size_t size, bool join) {
        platform::DatagramRun* last = m_runCount > 0 ? &m_runs[m_runCount - 1] : nullptr;
        if (join && last != nullptr && m_lastOpen && last->data + last->size == data && size <= last->segmentSize &&
            m_lastDatagrams < platform::UdpSocket::maxRunDatagrams &&
            last->size + size <= platform::UdpSocket::maxRunBytes) {
            last->size += size;
            ++m_lastDatagrams;
            m_lastOpen = size == last->segmentSize;
            return;
        }
        m_runs[m_runCount++] = platform::DatagramRun{data, size, size};
        m_lastDatagrams = 1;
        m_lastOpen = true;
    }

    // Room for several super-packets' datagrams.
    std::vector<uint8_t> m_buffer = std::vector<uint8_t>(4 * WG_BUFFER_SIZE, 0);
    std::array<wg_batch_item, maxItems> m_items{};
    std::size_t m_count = 0;
    std::size_t m_used = 0;
    std::array<platform::DatagramRun, maxItems> m_runs{};
    std::size_t m_runCount = 0;
    std::size_t m_lastDatagrams = 0;
    bool m_lastOpen = false;
};

// Datagrams of one receive batch, each with its own place for what opening it gives; the whole batch is opened
// with one engine call.
class OpenBatch {
public:
    // False when the batch has no room left for the datagram.
    bool add(const uint8_t* datagram, std::size_t size) {
        if (m_count == maxItems || m_used + size > m_buffer.size()) {
            return false;
        }
        uint8_t* at = m_buffer.data() + m_used;
        m_items[m_count++] = wg_batch_item{datagram, static_cast<uint32_t>(size), at, static_cast<uint32_t>(size), {}};
        m_used += size;
        return true;
    }
    wg_batch_item* items() { return m_items.data(); }
    uint32_t count() const { return static_cast<uint32_t>(m_count); }
    void clear() {
        m_used = 0;
        m_count = 0;
    }

private:
    static constexpr std::size_t maxItems = 256;
    std::vector<uint8_t> m_buffer = std::vector<uint8_t>(4 * WG_BUFFER_SIZE, 0);
    std::array<wg_batch_item, maxItems> m_items{};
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
    // together) and opened with one engine call; each still gets exactly one decapsulation. On an adapter with
    // offloads, consecutive segments of one TCP connection among them reach it merged. Nothing waits for more
    // datagrams than the socket had.
    EngineBuffers inputs(socketBatch);
    std::array<std::size_t, socketBatch> sizes{};
    std::array<std::size_t, socketBatch> segmentSizes{};
    std::vector<uint8_t> group = engineBuffer();
    OpenBatch batch;
    std::array<const uint8_t*, 256> toAdapter{};
    std::array<std::size_t, 256> toAdapterSizes{};
    const bool coalesce = m_tunnel.offloads();
    const platform::OffloadWrite writeToAdapter = [this](const uint8_t* packet, std::size_t length,
                                                         const platform::PacketOffload& offload) {
        return m_tunnel.writeData(packet, length, offload);
    };
    const Terminal::TerminalTablesManager& tables = Terminal::TerminalTablesManager::getInstance();
    // Opens the batch and acts on every result: false when the adapter is gone.
    const auto open = [&] {
        wg_decapsulate_batch(m_wireguardTunnel.get(), batch.items(), batch.count());
        std::size_t pending = 0;
        for (uint32_t i = 0; i < batch.count(); ++i) {
            const wg_batch_item& item = batch.items()[i];
            if (item.result.op == WRITE_TO_TUNNEL_IPV4 && tables.isTerminalMode() &&
                !Terminal::rewriteInbound(item.dst, item.result.size, tables.getSourceIP())) {
                continue;
            }
            if (coalesce && (item.result.op == WRITE_TO_TUNNEL_IPV4 || item.result.op == WRITE_TO_TUNNEL_IPV6)) {
                toAdapter[pending] = item.dst;
                toAdapterSizes[pending++] = item.result.size;
                continue;
            }
            if (!processWireguardData(item.result, item.dst)) {
                batch.clear();
                return false;
            }
        }
        batch.clear();
        return platform::writeCoalesced(toAdapter.data(), toAdapterSizes.data(), pending, group.data(), group.size(),
                                        writeToAdapter);
    };
    const auto adapterGone = [this] {
        m_networkError.store(true);
        logger->debug("Thread for reading from socket ends: the adapter is gone");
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
                    const uint8_t* datagram = inputs.pointers()[i] + at;
                    const std::size_t size = std::min(step, sizes[i] - at);
                    if (!batch.add(datagram, size)) {
                        if (!open()) {
                            adapterGone();
                            return;
                        }
                        batch.add(datagram, size);
                    }
                }
            }
            if (!open()) {
                adapterGone();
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
    // Every packet read is put into its slot of one buffer, a super-packet cut into its segments there, and the
    // batch is sealed in place with one engine call, so that the datagrams of a super-packet (all of equal size:
    // the padding rounds them alike) stand back to back and leave with one segmented send. The batch leaves when
    // it is full, at the latest when the adapter has nothing more to read.
    std::vector<uint8_t> input = engineBuffer();
    platform::SegmentSplitter splitter;
    SealBatch batch;
    bool segmentation = m_udpSocket.segmentation();
    const auto send = [&] {
        if (batch.count() == 0) {
            return;
        }
        wg_encapsulate_batch(m_wireguardTunnel.get(), batch.items(), batch.count());
        batch.collect(segmentation, [this](const wireguard_result& result, const uint8_t* out) {
            processWireguardData(result, out);
        });
        sendRuns(batch.runs(), batch.runCount());
        batch.clear();
        if (segmentation && !m_udpSocket.segmentation()) {
            segmentation = false;
            logger->info("Datagrams leave one at a time: the system refused to segment them");
        }
    };
    const auto place = [&](std::size_t size) {
        uint8_t* at = batch.reserve(size);
        if (at == nullptr) {
            send();
            at = batch.reserve(size);
        }
        return at;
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
                std::memcpy(place(size), input.data(), size);
                continue;
            }
            if (!splitter.reset(input.data(), size, offload)) {
                logger->debug("Dropped a super-packet of {} bytes that does not split", size);
                continue;
            }
            for (std::size_t i = 0; i < splitter.count(); ++i) {
                splitter.write(i, place(splitter.length(i)));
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
