// The three workers of a WireGuard tunnel and what they do with each engine result.
#include "Exception.h"
#include "LogBudget.h"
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
#include <utility>
#include <vector>
#include <wgengine/wgengine.h>

TAVRO_UNIT_LOGGER(logger);

namespace wireguard {

namespace {

constexpr int timerIntervalMs = 100;
constexpr int datagramsPerWakeUp = 128;

// Whether a debug line about one datagram or packet is written; asked only at a level that writes it.
bool mayLogDatagramLine() {
    return logger->should_log(spdlog::level::debug) && LogBudget::shared().take(datagramLines);
}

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

// The datagram the engine seals a packet of `length` bytes into: header, the packet padded to 16, tag.
std::size_t transportSize(std::size_t length) {
    return 32 + ((length + 15) & ~std::size_t(15));
}

// Sealed datagrams waiting to leave, back to back in one buffer and grouped in runs of equal-sized datagrams
// (the last of a run may be shorter), each run to leave with one segmented send.
class SealedRuns {
public:
    uint8_t* space() { return m_buffer.data() + m_used; }
    std::size_t room() const { return m_buffer.size() - m_used; }
    // Runs that can still be opened.
    int runsLeft() const { return maxRuns - m_count; }
    // Takes `size` bytes at space() for a datagram sealed there later.
    void claim(std::size_t size) { m_used += size; }
    // Takes the `size` bytes sealed at `at` (claimed before): they join the last run where `join` allows, they
    // fit and they follow it directly.
    void add(const uint8_t* at, std::size_t size, bool join) {
        platform::DatagramRun* last = m_count > 0 ? &m_runs[m_count - 1] : nullptr;
        if (join && last != nullptr && m_lastOpen && at == last->data + last->size && size <= last->segmentSize &&
            m_lastDatagrams < platform::UdpSocket::maxRunDatagrams &&
            last->size + size <= platform::UdpSocket::maxRunBytes) {
            last->size += size;
            ++m_lastDatagrams;
            m_lastOpen = size == last->segmentSize;
        } else {
            m_runs[m_count++] = platform::DatagramRun{at, size, size};
            m_lastDatagrams = 1;
            m_lastOpen = true;
        }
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

// Decapsulated packets bound for the adapter, one after the other in one buffer until they are written.
class PacketsForAdapter {
public:
    std::size_t room() const { return m_buffer.size() - m_used; }
    // Packets that can still be added.
    std::size_t left() const { return maxPackets - m_count; }
    // `size` bytes for an engine output.
    uint8_t* claim(std::size_t size) {
        uint8_t* at = m_buffer.data() + m_used;
        m_used += size;
        return at;
    }
    // A packet of `size` bytes at `at`, which claim gave.
    void add(const uint8_t* at, std::size_t size) {
        m_packets[m_count] = at;
        m_sizes[m_count++] = size;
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
    // together); each still gets exactly one decapsulation, a batch of them per engine call. On an adapter with
    // offloads the packets stand one after the other in one buffer until the batch is done, so that consecutive
    // segments of one TCP connection reach the adapter merged. Nothing waits for more datagrams than the socket
    // had.
    EngineBuffers inputs(socketBatch);
    std::array<std::size_t, socketBatch> sizes{};
    std::array<std::size_t, socketBatch> segmentSizes{};
    PacketsForAdapter toAdapter;
    PacketsForAdapter outputs;
    std::array<wg_batch_item, socketBatch> pending{};
    std::size_t pendingCount = 0;
    const bool coalesce = m_tunnel.offloads();
    const platform::OffloadWrite writeToAdapter = [this](const platform::PacketPart* parts, std::size_t count,
                                                         const platform::PacketOffload& offload) {
        return m_tunnel.writeData(parts, count, offload);
    };
    const auto flushToAdapter = [&] {
        const bool written =
            platform::writeCoalesced(toAdapter.packets(), toAdapter.sizes(), toAdapter.count(), writeToAdapter);
        toAdapter.clear();
        return written;
    };
    const Terminal::TerminalTablesManager& tables = Terminal::TerminalTablesManager::getInstance();
    // Opens the datagrams taken so far with one engine call and acts on each result in order; false when the
    // adapter is gone.
    const auto decapsulatePending = [&] {
        wg_decapsulate_batch(m_wireguardTunnel.get(), pending.data(), static_cast<uint32_t>(pendingCount));
        const std::size_t count = std::exchange(pendingCount, 0);
        for (std::size_t i = 0; i < count; ++i) {
            const wireguard_result result = pending[i].result;
            uint8_t* out = pending[i].dst;
            if (result.op == WRITE_TO_TUNNEL_IPV4 && tables.isTerminalMode() &&
                !Terminal::rewriteInbound(out, result.size, tables.getSourceIP())) {
                continue;
            }
            if (coalesce && (result.op == WRITE_TO_TUNNEL_IPV4 || result.op == WRITE_TO_TUNNEL_IPV6)) {
                toAdapter.add(out, result.size);
                continue;
            }
            if (!processWireguardData(result, out)) {
                return false;
            }
        }
        outputs.clear();
        return true;
    };
    // Takes a datagram into the batch; its output gets as many bytes as the datagram, which is more than any
    // answer or packet the engine makes of it. False when the adapter is gone.
    const auto decapsulate = [&](const uint8_t* datagram, std::size_t size) {
        PacketsForAdapter& area = coalesce ? toAdapter : outputs;
        if (pendingCount == pending.size() || area.room() < size || area.left() <= pendingCount) {
            if (!decapsulatePending()) {
                return false;
            }
            if (coalesce && (toAdapter.room() < size || toAdapter.left() == 0) && !flushToAdapter()) {
                return false;
            }
        }
        pending[pendingCount++] = {
            datagram, static_cast<uint32_t>(size), area.claim(size), static_cast<uint32_t>(size), {}};
        return true;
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
                    if (mayLogDatagramLine()) {
                        logger->debug("Empty UDP packet received ?");
                    }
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
            // The batch refers to the receive buffers: it is done before they are filled again.
            if (!decapsulatePending() || (coalesce && !flushToAdapter())) {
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

bool Wireguard::receiveErrorEndsReader(uint32_t code) {
    switch (code) {
    case platform::wsa::BadDescriptor:
    case platform::wsa::NotSocket:
    case platform::wsa::Fault:
    case platform::wsa::InvalidArgument:
    case platform::win32::NotEnoughMemory:
        return true;
    default:
        return false;
    }
}

bool Wireguard::handleReceiveError(uint32_t code) {
    // Whatever a packet from the network can cause (an ICMP error about an earlier datagram, forged by anyone who
    // can reach the agent) is no sign of the tunnel's health, which the handshakes tell: it is counted, and the
    // reader goes on.
    if (!receiveErrorEndsReader(code)) {
        if (mayLogDatagramLine()) {
            logger->debug("Ignoring error from UDP packet receive: {}", code);
        }
        return true;
    }
    logger->error("Error reading UDP. {}", WindowsErrorCode(code));
    return false;
}

void Wireguard::utunReadThreadFunction(StopToken& token) {
    logger->debug("Thread for reading from utun is started");
    // Every packet read is placed where its datagram goes, in the next free place of one buffer, and sealed
    // there, a batch per engine call, so that the datagrams of a super-packet (all of equal size: the padding
    // rounds them alike) stand back to back and leave with one segmented send; they leave a batch of runs per
    // call, at the latest when the adapter has nothing more to read. A super-packet is cut into its segments
    // first, each written to its place.
    std::vector<uint8_t> input = engineBuffer();
    platform::SegmentSplitter splitter;
    SealedRuns sealed;
    std::array<wg_batch_item, socketBatch> pending{};
    std::size_t pendingCount = 0;
    bool segmentation = m_udpSocket.segmentation();
    // Seals the packets placed so far with one engine call; their datagrams join the runs in order. Without a
    // session the first packet's place takes the handshake initiation instead, which leaves at once.
    const auto sealPending = [&] {
        wg_encapsulate_batch(m_wireguardTunnel.get(), pending.data(), static_cast<uint32_t>(pendingCount));
        const std::size_t count = std::exchange(pendingCount, 0);
        for (std::size_t i = 0; i < count; ++i) {
            const wg_batch_item& item = pending[i];
            if (item.result.op == WRITE_TO_NETWORK && item.result.size == transportSize(item.src_size)) {
                sealed.add(item.dst, item.result.size, segmentation);
            } else {
                processWireguardData(item.result, item.dst);
            }
        }
    };
    const auto send = [&] {
        sealPending();
        sendRuns(sealed.runs(), sealed.count());
        sealed.clear();
        if (segmentation && !m_udpSocket.segmentation()) {
            segmentation = false;
            logger->info("Datagrams leave one at a time: the system refused to segment them");
        }
    };
    // `place` writes a packet of at most `maxLength` bytes to the address it is given and returns its length.
    // The engine may write up to the end of the buffer: an initiation taking a packet's place is larger than
    // a small packet's datagram.
    const auto encapsulate = [&](std::size_t maxLength, const auto& place) {
        if (pendingCount == pending.size()) {
            sealPending();
        }
        if (sealed.room() < maxLength + sealingOverhead || sealed.runsLeft() <= static_cast<int>(pendingCount)) {
            send();
        }
        uint8_t* at = sealed.space();
        const std::size_t room = sealed.room();
        const std::size_t length = place(at + WG_TRANSPORT_OFFSET);
        sealed.claim(transportSize(length));
        pending[pendingCount++] = {
            at + WG_TRANSPORT_OFFSET, static_cast<uint32_t>(length), at, static_cast<uint32_t>(room), {}};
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
                encapsulate(size, [&](uint8_t* out) {
                    std::memcpy(out, input.data(), size);
                    return size;
                });
                continue;
            }
            if (!splitter.reset(input.data(), size, offload)) {
                if (mayLogDatagramLine()) {
                    logger->debug("Dropped a super-packet of {} bytes that does not split", size);
                }
                continue;
            }
            for (std::size_t i = 0; i < splitter.count(); ++i) {
                encapsulate(splitter.maxSegmentLength(), [&](uint8_t* out) { return splitter.write(i, out); });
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
    } else if (mayLogDatagramLine()) {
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
