// Datagrams into the WireGuard engine's decapsulation in both roles, before and after a handshake, on a clock the
// input moves. A script of steps: a raw datagram to either side, a real handshake, a real transport message
// (optionally with one byte changed) or a clock step with ticks; raw datagrams and transport messages go one a
// call or as a batch (with one of it maybe changed or repeated). Besides the sanitizers: no output is larger than
// the buffer it was written to; a packet written to the adapter is one that was sent, unchanged, only after a
// handshake, and at most once; a datagram changed in flight never reaches the adapter.
#include "wgengine/wgengine.h"
#include "FuzzInput.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Clock {
    uint64_t ns = 1'000'000'000'000;
    static uint64_t read(void* ctx) { return static_cast<Clock*>(ctx)->ns; }
};

std::string keyText(const wg_x25519_key& key) {
    const char* text = wg_x25519_key_to_base64(key);
    std::string out = text ? text : "";
    wg_string_free(text);
    return out;
}

struct Keys {
    std::string privateA, publicA, privateB, publicB;
};

const Keys& keys() {
    static const Keys fixed = [] {
        wg_x25519_key a{}, b{};
        for (int i = 0; i < 32; ++i) {
            a.key[i] = static_cast<uint8_t>(i + 1);
            b.key[i] = static_cast<uint8_t>(0x80 + i);
        }
        a.key[0] &= 248, a.key[31] = (a.key[31] & 127) | 64;
        b.key[0] &= 248, b.key[31] = (b.key[31] & 127) | 64;
        return Keys{keyText(a), keyText(wg_x25519_public_key(a)), keyText(b), keyText(wg_x25519_public_key(b))};
    }();
    return fixed;
}

struct Free {
    void operator()(wg_tunnel* t) const { wg_tunnel_free(t); }
};
using Tunnel = std::unique_ptr<wg_tunnel, Free>;

struct Side {
    Tunnel tunnel;
    Bytes buffer = Bytes(WG_BUFFER_SIZE);

    // What the engine wrote into the first `limit` bytes of the buffer.
    Bytes output(wireguard_result r, uint32_t limit) {
        FUZZ_CHECK(r.op == WIREGUARD_DONE || r.op == WIREGUARD_ERROR || r.op == WRITE_TO_NETWORK ||
                   r.op == WRITE_TO_TUNNEL_IPV4 || r.op == WRITE_TO_TUNNEL_IPV6);
        if (r.op == WIREGUARD_DONE || r.op == WIREGUARD_ERROR) {
            return {};
        }
        FUZZ_CHECK(r.size <= limit);
        return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.size));
    }
};

// An IPv4 or IPv6 packet whose header states its length.
Bytes tunnelPacket(uint8_t extra, bool ipv6) {
    Bytes packet(20 + extra, 0x5a);
    packet[0] = ipv6 ? 0x60 : 0x45;
    if (!ipv6) {
        packet[2] = static_cast<uint8_t>(packet.size() >> 8);
        packet[3] = static_cast<uint8_t>(packet.size());
    } else {
        packet.resize(40 + packet.size());
        const std::size_t payload = packet.size() - 40;
        packet[4] = static_cast<uint8_t>(payload >> 8);
        packet[5] = static_cast<uint8_t>(payload);
    }
    packet[packet.size() - 1] = extra; // tells the packets of a batch apart
    return packet;
}

bool toAdapter(wireguard_op op) {
    return op == WRITE_TO_TUNNEL_IPV4 || op == WRITE_TO_TUNNEL_IPV6;
}

// Up to 8 datagrams through wg_decapsulate_batch, each with an output of `dstSize` bytes; the results are checked
// against the outputs' sizes.
std::vector<wg_batch_item> decapsulateBatch(Side& to, const std::vector<Bytes>& datagrams, uint32_t dstSize,
                                            std::vector<Bytes>& outputs) {
    outputs.assign(datagrams.size(), Bytes(dstSize));
    std::vector<wg_batch_item> items;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        items.push_back(
            {datagrams[i].data(), static_cast<uint32_t>(datagrams[i].size()), outputs[i].data(), dstSize, {}});
    }
    wg_decapsulate_batch(to.tunnel.get(), items.data(), static_cast<uint32_t>(items.size()));
    for (const wg_batch_item& item : items) {
        FUZZ_CHECK(item.result.op == WIREGUARD_DONE || item.result.op == WIREGUARD_ERROR ||
                   item.result.op == WRITE_TO_NETWORK || toAdapter(item.result.op));
        FUZZ_CHECK(item.result.size <= dstSize);
    }
    return items;
}

// Packets sealed by wg_encapsulate_batch (some sealed where they lie in their output) and handed to the peer
// as a batch, one of them maybe changed and one maybe twice.
void throughBatches(Side& from, Side& to, FuzzInput& in, uint8_t op, uint32_t dstSize) {
    const std::size_t count = 1 + in.byte() % 8;
    std::vector<Bytes> packets;
    std::vector<Bytes> sealed(count, Bytes(WG_BUFFER_SIZE));
    std::vector<wg_batch_item> items;
    for (std::size_t i = 0; i < count; ++i) {
        const uint8_t how = in.byte();
        packets.push_back(tunnelPacket(how >> 1, (op & 8) != 0));
        const uint8_t* src = packets.back().data();
        if (how & 1) {
            std::memcpy(sealed[i].data() + WG_TRANSPORT_OFFSET, src, packets.back().size());
            src = sealed[i].data() + WG_TRANSPORT_OFFSET;
        }
        items.push_back({src, static_cast<uint32_t>(packets.back().size()), sealed[i].data(), WG_BUFFER_SIZE, {}});
    }
    wg_encapsulate_batch(from.tunnel.get(), items.data(), static_cast<uint32_t>(items.size()));
    std::vector<Bytes> datagrams;
    std::vector<std::size_t> origin;
    for (std::size_t i = 0; i < count; ++i) {
        if (items[i].result.op == WRITE_TO_NETWORK) {
            FUZZ_CHECK(items[i].result.size <= WG_BUFFER_SIZE);
            datagrams.emplace_back(sealed[i].begin(),
                                   sealed[i].begin() + static_cast<std::ptrdiff_t>(items[i].result.size));
            origin.push_back(i);
        } else {
            FUZZ_CHECK(items[i].result.op == WIREGUARD_DONE || items[i].result.op == WIREGUARD_ERROR);
        }
    }
    if (datagrams.empty()) {
        return;
    }
    const uint8_t twist = in.byte();
    std::size_t changed = datagrams.size();
    if (twist & 1) { // one again
        const std::size_t again = in.byte() % datagrams.size();
        datagrams.push_back(datagrams[again]);
        origin.push_back(origin[again]);
    }
    if (twist & 2) { // one changed in flight
        changed = in.byte() % datagrams.size();
        Bytes& d = datagrams[changed];
        d[in.byte() % d.size()] ^= static_cast<uint8_t>(in.byte() | 1);
    }
    std::vector<Bytes> outputs;
    const std::vector<wg_batch_item> opened = decapsulateBatch(to, datagrams, dstSize, outputs);
    std::vector<bool> delivered(count, false);
    for (std::size_t i = 0; i < opened.size(); ++i) {
        if (!toAdapter(opened[i].result.op)) {
            continue;
        }
        FUZZ_CHECK(i != changed);
        FUZZ_CHECK(!delivered[origin[i]]);
        delivered[origin[i]] = true;
        FUZZ_CHECK(Bytes(opened[i].dst, opened[i].dst + opened[i].result.size) == packets[origin[i]]);
        FUZZ_CHECK(wg_tunnel_stats(to.tunnel.get()).time_since_last_handshake >= 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const Keys& k = keys();
    Clock clock;
    const uint8_t setup = in.byte();
    const char* psk = (setup & 1) ? "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=" : nullptr;
    Side a{Tunnel(wg_tunnel_new(k.privateA.c_str(), k.publicB.c_str(), psk, setup & 2 ? 25 : 0, 1))};
    Side b{Tunnel(wg_tunnel_new(k.privateB.c_str(), k.publicA.c_str(), psk, 0, 2))};
    FUZZ_CHECK(a.tunnel && b.tunnel);
    wg_tunnel_set_clock(a.tunnel.get(), &Clock::read, &clock);
    wg_tunnel_set_clock(b.tunnel.get(), &Clock::read, &clock);

    Side* sides[2] = {&a, &b};
    for (int step = 0; step < 24 && !in.empty(); ++step) {
        const uint8_t op = in.byte();
        Side& to = *sides[op >> 7];
        Side& from = *sides[1 - (op >> 7)];
        // A small output buffer now and then: the engine must refuse rather than write past it.
        const uint32_t dstSize = (op & 0x40) ? in.byte() * 4u : WG_BUFFER_SIZE;
        switch (op & 7) {
        case 0:
        case 1: {            // a datagram from anywhere
            if (op & 0x10) { // several, as a batch
                std::vector<Bytes> datagrams;
                for (std::size_t n = 1 + in.byte() % 8; n > 0; --n) {
                    const std::string piece = in.piece(2048);
                    datagrams.emplace_back(piece.begin(), piece.end());
                }
                std::vector<Bytes> outputs;
                for (const wg_batch_item& item : decapsulateBatch(to, datagrams, dstSize, outputs)) {
                    FUZZ_CHECK(!toAdapter(item.result.op));
                }
                break;
            }
            const std::string datagram = in.piece(2048);
            const wireguard_result r =
                wg_decapsulate(to.tunnel.get(), reinterpret_cast<const uint8_t*>(datagram.data()),
                               static_cast<uint32_t>(datagram.size()), to.buffer.data(), dstSize);
            to.output(r, dstSize);
            // Made-up bytes never authenticate: at most a handshake or cookie reply goes back.
            FUZZ_CHECK(r.op != WRITE_TO_TUNNEL_IPV4 && r.op != WRITE_TO_TUNNEL_IPV6);
            break;
        }
        case 2: { // a real handshake started by this side
            Bytes message =
                from.output(wg_force_handshake(from.tunnel.get(), from.buffer.data(), WG_BUFFER_SIZE), WG_BUFFER_SIZE);
            Side* receiver = &to;
            for (int hop = 0; hop < 4 && !message.empty(); ++hop) {
                message = receiver->output(wg_decapsulate(receiver->tunnel.get(), message.data(),
                                                          static_cast<uint32_t>(message.size()),
                                                          receiver->buffer.data(), WG_BUFFER_SIZE),
                                           WG_BUFFER_SIZE);
                receiver = receiver == &a ? &b : &a;
            }
            break;
        }
        case 3:
        case 4: { // a packet sent through the tunnel, maybe changed in flight
            if (op & 0x10) {
                throughBatches(from, to, in, op, dstSize);
                break;
            }
            const Bytes packet = tunnelPacket(in.byte(), (op & 8) != 0);
            Bytes datagram =
                from.output(wg_encapsulate(from.tunnel.get(), packet.data(), static_cast<uint32_t>(packet.size()),
                                           from.buffer.data(), WG_BUFFER_SIZE),
                            WG_BUFFER_SIZE);
            const bool changed = (op & 7) == 4 && !datagram.empty();
            if (changed) {
                const std::size_t at = in.byte() % datagram.size();
                datagram[at] ^= static_cast<uint8_t>(in.byte() | 1);
            }
            const wireguard_result r = wg_decapsulate(
                to.tunnel.get(), datagram.data(), static_cast<uint32_t>(datagram.size()), to.buffer.data(), dstSize);
            const Bytes out = to.output(r, dstSize);
            if (r.op == WRITE_TO_TUNNEL_IPV4 || r.op == WRITE_TO_TUNNEL_IPV6) {
                FUZZ_CHECK(wg_tunnel_stats(to.tunnel.get()).time_since_last_handshake >= 0);
                FUZZ_CHECK(!changed);
                FUZZ_CHECK(out == packet);
            }
            break;
        }
        case 5: { // a handshake message or transport message of the other side replayed with a change
            const std::string datagram = in.piece(256);
            Bytes message(datagram.begin(), datagram.end());
            if (message.size() >= 4) {
                message[0] = static_cast<uint8_t>(1 + (message[0] & 3)); // a valid type byte
                message[1] = message[2] = message[3] = 0;
            }
            const wireguard_result r = wg_decapsulate(to.tunnel.get(), message.data(),
                                                      static_cast<uint32_t>(message.size()), to.buffer.data(), dstSize);
            to.output(r, dstSize);
            FUZZ_CHECK(r.op != WRITE_TO_TUNNEL_IPV4 && r.op != WRITE_TO_TUNNEL_IPV6);
            break;
        }
        default: { // time passes
            clock.ns += static_cast<uint64_t>(in.byte()) * 100'000'000ull * ((op & 8) ? 60 : 1);
            for (Side* side : sides) {
                const Bytes out =
                    side->output(wg_tick(side->tunnel.get(), side->buffer.data(), WG_BUFFER_SIZE), WG_BUFFER_SIZE);
                if (!out.empty()) {
                    Side& other = side == &a ? b : a;
                    other.output(wg_decapsulate(other.tunnel.get(), out.data(), static_cast<uint32_t>(out.size()),
                                                other.buffer.data(), WG_BUFFER_SIZE),
                                 WG_BUFFER_SIZE);
                }
            }
            break;
        }
        }
    }
    return 0;
}
