/*
 * Runs the engine against wireguard-go across two network namespaces and checks handshakes,
 * two-way traffic, refusal of tampered and replayed datagrams, and recovery from lost or late
 * datagrams. SetUp builds the namespaces, a veth link, both key pairs, the engine's TUN device and
 * UDP socket. It then starts and configures wireguard-go, creates the tunnel, and hands it with
 * both descriptors to a Driver whose threads move packets from then on. Tests watch the peer
 * through wg show and ping, and the engine through wg_tunnel_stats and the Driver's intercept,
 * fail and hold controls. TearDown frees things in reverse order, the Driver before the tunnel it
 * uses.
 */
#include "Driver.h"
#include "Lab.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using wglab::run;
using wglab::waitFor;

// The text from wg_x25519_key_to_base64 is copied first and then handed back through
// wg_string_free; a null text gives an empty string.
std::string toBase64(const wg_x25519_key& key) {
    const char* text = wg_x25519_key_to_base64(key);
    std::string out = text ? text : "";
    wg_string_free(text);
    return out;
}

// Strips trailing newlines and spaces from command output, so a key printed by wg with its newline
// can be placed back inside a shell command.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Two namespaces joined by a veth pair: "engine" holds a TUN device driven by our engine, "peer" holds
// wireguard-go. Tunnel addresses: 10.77.0.2 / fd00:77::2 (engine side), 10.77.0.1 / fd00:77::1 (peer side).
// Every test runs with the engine's single calls and with its batch calls.
class WgInterop : public ::testing::TestWithParam<Driver::Calls> {
protected:
    // The fixed port wireguard-go listens on and the engine's socket is connected to; the engine's
    // own port is chosen by the kernel.
    static constexpr int peerPort = 51820;

    void SetUp() override {
        static int serial = 0;
        // The process id followed by a counter that rises with each test in this process, e.g. pid
        // 4321 and the third test give "43212"; every interface and namespace name carries it.
        const std::string tag = std::to_string(getpid()) + std::to_string(serial++);
        wgIf = "tvg" + tag; // wireguard-go's control socket is global: the name must be unique
        tunIf = "tvt" + tag;
        workDir = "/tmp/tvwgXXXXXX";
        // mkdtemp replaces the XXXXXX inside workDir's buffer in place, so workDir becomes the
        // created directory's name.
        ASSERT_NE(mkdtemp(workDir.data()), nullptr);
        log = workDir + "/wireguard-go.log";

        engineNs = std::make_unique<wglab::Namespace>("tvwge" + tag);
        peerNs = std::make_unique<wglab::Namespace>("tvwgp" + tag);
        ASSERT_TRUE(engineNs->valid() && peerNs->valid());
        const std::string e = "ip -n " + engineNs->name() + " ";
        const std::string p = "ip -n " + peerNs->name() + " ";
        ASSERT_TRUE(run(e + "link add ve" + tag + " type veth peer name vp" + tag + " netns " + peerNs->name()));
        ASSERT_TRUE(run(e + "addr add 192.168.77.1/24 dev ve" + tag + " && " + e + "link set ve" + tag + " up"));
        ASSERT_TRUE(run(p + "addr add 192.168.77.2/24 dev vp" + tag + " && " + p + "link set vp" + tag + " up"));

        // The engine's keys come from the engine library and the peer's from the wg tool, so each
        // side reads a key produced by the other implementation.
        const wg_x25519_key secret = wg_x25519_secret_key();
        enginePrivate = toBase64(secret);
        enginePublic = toBase64(wg_x25519_public_key(secret));
        ASSERT_TRUE(run("wg genkey", &peerPrivate));
        peerPrivate = trimmed(peerPrivate);
        ASSERT_TRUE(run("echo " + peerPrivate + " | wg pubkey", &peerPublic));
        peerPublic = trimmed(peerPublic);
        {
            std::ofstream key(workDir + "/peer.key");
            key << peerPrivate << "\n";
        }
        // The key file is made readable and writable only by its owner before wg set reads it.
        chmod((workDir + "/peer.key").c_str(), 0600);

        const int tun = wglab::createTun(*engineNs, tunIf);
        ASSERT_GE(tun, 0);
        // Connected to the peer's fixed port on its veth address, so the Driver can send without
        // naming a destination.
        const int udp = wglab::createUdp(*engineNs, "192.168.77.1", "192.168.77.2", peerPort);
        ASSERT_GE(udp, 0);
        // Read after binding so startPeer can give wireguard-go this port as the engine's
        // endpoint.
        enginePort = wglab::localPort(udp);
        ASSERT_TRUE(run(e + "link set " + tunIf + " mtu 1420 up && " + e + "addr add 10.77.0.2/24 dev " + tunIf +
                        " && " + e + "addr add fd00:77::2/64 dev " + tunIf + " nodad"));

        // The peer is configured and listening before the tunnel exists, since the Driver's timer
        // forces a handshake soon after it starts.
        startPeer();

        tunnel = wg_tunnel_new(enginePrivate.c_str(), peerPublic.c_str(), nullptr, 30, 0);
        ASSERT_NE(tunnel, nullptr);
        // The Driver now owns both descriptors and starts its threads; from here the engine talks
        // to the peer with no further calls from the test.
        driver = std::make_unique<Driver>(tunnel, tun, udp, GetParam());
    }

    void TearDown() override {
        // The Driver goes first so its threads stop using the tunnel before wg_tunnel_free; the
        // peer is then stopped, and its log is printed only when a check failed.
        driver.reset();
        wg_tunnel_free(tunnel);
        peer.reset();
        std::string text;
        if (HasFailure() && run("cat " + log, &text)) {
            std::cerr << "wireguard-go log:\n" << text;
        }
        peerNs.reset();
        engineNs.reset();
        run("rm -rf " + workDir);
    }

    void startPeer() {
        const std::string ns = peerNs->name();
        // -f keeps wireguard-go in the foreground so Process holds its pid and can stop it; ip
        // netns exec runs it inside the peer namespace.
        const char* const argv[] = {"ip", "netns", "exec", ns.c_str(), "wireguard-go", "-f", wgIf.c_str(), nullptr};
        peer = std::make_unique<wglab::Process>(argv, log);
        ASSERT_TRUE(peer->running());
        // Waits for the interface to exist and then for wg to reach it, before setting key, listen
        // port, peer and endpoint.
        ASSERT_TRUE(waitFor("ip -n " + ns + " link show " + wgIf, 5000)) << "wireguard-go did not start";
        ASSERT_TRUE(waitFor(peerNs->exec() + "wg show " + wgIf, 5000));
        const std::string p = "ip -n " + ns + " ";
        ASSERT_TRUE(
            run(peerNs->exec() + "wg set " + wgIf + " private-key " + workDir + "/peer.key listen-port " +
                std::to_string(peerPort) + " peer " + enginePublic +
                " allowed-ips 10.77.0.2/32,fd00:77::2/128 endpoint 192.168.77.1:" + std::to_string(enginePort)));
        ASSERT_TRUE(run(p + "addr add 10.77.0.1/24 dev " + wgIf + " && " + p + "addr add fd00:77::1/64 dev " + wgIf +
                        " nodad && " + p + "link set " + wgIf + " up"));
        // wireguard-go opens its UDP port only once it has seen the link come up.
        ASSERT_TRUE(waitFor(peerNs->exec() + "ss -Hlun 'sport = :" + std::to_string(peerPort) + "' | grep -q .", 5000));
    }

    // Seconds since the epoch of the peer's last handshake as wireguard-go reports it; 0 for none.
    long peerLatestHandshake() {
        std::string out;
        // -1 when wg fails or its output has no tab; otherwise the number after the first tab, the
        // timestamp for the one configured peer.
        if (!run(peerNs->exec() + "wg show " + wgIf + " latest-handshakes", &out)) {
            return -1;
        }
        const auto tab = out.find('\t');
        return tab == std::string::npos ? -1 : std::stol(out.substr(tab + 1));
    }

    // Polls up to 100 times at 50 ms, about 5 s, for a handshake newer than `newerThan` seconds
    // since the epoch.
    bool waitForPeerHandshake(long newerThan = 0) {
        for (int i = 0; i < 100; ++i) {
            if (peerLatestHandshake() > newerThan) {
                return true;
            }
            usleep(50'000);
        }
        return false;
    }

    bool ping(const wglab::Namespace& from, const std::string& address) {
        std::string out;
        // Three echoes 0.2 s apart, each waiting up to 2 s; the output is printed only when ping
        // fails, to show what was lost.
        const bool ok = run(from.exec() + "ping -c 3 -i 0.2 -W 2 " + address, &out);
        if (!ok) {
            std::cerr << out;
        }
        return ok;
    }

    std::string wgIf, tunIf, workDir, log;
    std::string enginePrivate, enginePublic, peerPrivate, peerPublic;
    int enginePort = 0;
    std::unique_ptr<wglab::Namespace> engineNs, peerNs;
    std::unique_ptr<wglab::Process> peer;
    wg_tunnel* tunnel = nullptr;
    std::unique_ptr<Driver> driver;
};

TEST_P(WgInterop, EngineInitiatesAndTrafficFlowsBothWays) {
    // No traffic is sent before this, so the handshake can only come from the Driver's timer.
    ASSERT_TRUE(waitForPeerHandshake()) << "wg show reports no handshake";
    EXPECT_TRUE(ping(*engineNs, "10.77.0.1"));
    EXPECT_TRUE(ping(*peerNs, "10.77.0.2"));
    EXPECT_TRUE(ping(*engineNs, "fd00:77::1"));
    EXPECT_TRUE(ping(*peerNs, "fd00:77::2"));
    // Zero answered initiations means the handshake was begun by the engine, not by wireguard-go.
    EXPECT_EQ(driver->initiationsAnswered(), 0) << "the engine initiated";

    // The last handshake must be between 0 and 10 s old, and both byte counters above fixed
    // floors.
    const wg_stats_record stats = wg_tunnel_stats(tunnel);
    EXPECT_GE(stats.time_since_last_handshake, 0);
    EXPECT_LE(stats.time_since_last_handshake, 10);
    EXPECT_GT(stats.tx_bytes, 148u + 12 * 32u);
    EXPECT_GT(stats.rx_bytes, 92u + 12 * 32u);
    EXPECT_GE(stats.estimated_rtt, 0);
    std::string transfer;
    ASSERT_TRUE(run(peerNs->exec() + "wg show " + wgIf + " transfer", &transfer));
    // wg prints tab-separated key, received and sent bytes; a 0 enclosed in tabs would be a zero
    // received count.
    EXPECT_EQ(transfer.find("\t0\t"), std::string::npos) << transfer;
}

TEST_P(WgInterop, PeerInitiatingAfterARestartIsAnswered) {
    ASSERT_TRUE(waitForPeerHandshake());
    ASSERT_TRUE(ping(*engineNs, "10.77.0.1"));

    // The restarted peer reads the same key file and settings but holds no session, while the
    // engine keeps its old one.
    peer->stop();
    startPeer();
    ASSERT_EQ(peerLatestHandshake(), 0) << "a fresh wireguard-go knows no session";
    // Traffic from the restarted peer makes it initiate; our engine still holds the old session.
    EXPECT_TRUE(ping(*peerNs, "10.77.0.2"));
    // The peer's initiation reaches the engine through the Driver, which counts it once the engine
    // answers.
    EXPECT_GE(driver->initiationsAnswered(), 1);
    EXPECT_GT(peerLatestHandshake(), 0);
    EXPECT_TRUE(ping(*engineNs, "10.77.0.1"));
}

TEST_P(WgInterop, TamperedAndReplayedDatagramsAreRefused) {
    ASSERT_TRUE(waitForPeerHandshake());
    ASSERT_TRUE(ping(*peerNs, "10.77.0.2"));

    // Arms the Driver to keep the next data-carrying transport datagram from the peer instead of
    // decapsulating it.
    driver->interceptNextData();
    run(peerNs->exec() + "ping -c 1 -W 1 10.77.0.2"); // its request is held back, so it fails
    // Waits up to 3 s for the held datagram, still sealed as the peer sent it.
    const std::optional<Driver::Bytes> datagram = driver->intercepted(3000);
    ASSERT_TRUE(datagram.has_value());

    // Four changed copies, the datagram itself, and the datagram again: one call each, or one batch.
    std::vector<Driver::Bytes> datagrams;
    // Each copy differs from the original in one byte, XOR 0x10, at offset 4, 9, 20 or the last
    // byte.
    for (std::size_t at : {std::size_t(4), std::size_t(9), std::size_t(20), datagram->size() - 1}) {
        datagrams.push_back(*datagram);
        datagrams.back()[at] ^= 0x10;
    }
    datagrams.push_back(*datagram);
    datagrams.push_back(*datagram);
    // Each item gets its own WG_BUFFER_SIZE output buffer and a zeroed result that either call
    // path fills.
    std::vector<Driver::Bytes> out(datagrams.size(), Driver::Bytes(WG_BUFFER_SIZE));
    std::vector<wg_batch_item> items;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        items.push_back({datagrams[i].data(), uint32_t(datagrams[i].size()), out[i].data(), WG_BUFFER_SIZE, {}});
    }
    // The same six items go through the call style this run tests, so both styles must give the
    // same verdicts.
    if (GetParam() == Driver::Calls::Batch) {
        wg_decapsulate_batch(tunnel, items.data(), uint32_t(items.size()));
    } else {
        for (wg_batch_item& item : items) {
            item.result = wg_decapsulate(tunnel, item.src, item.src_size, item.dst, item.dst_size);
        }
    }
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(items[i].result.op, WIREGUARD_ERROR) << "changed copy " << i;
    }
    EXPECT_EQ(items[4].result.op, WRITE_TO_TUNNEL_IPV4);
    // Byte 9 of an IPv4 header is the protocol field and 1 is ICMP, so the original decapsulated
    // to the held ping.
    EXPECT_EQ(out[4][9], 1) << "an ICMP echo request";
    // The second unchanged copy repeats a counter already accepted at index 4, so it must be
    // refused.
    EXPECT_EQ(items[5].result.op, WIREGUARD_ERROR) << "replay";
}

// Sealed datagrams that never leave (their send failed) are lost packets to wireguard-go, and datagrams that
// leave late, behind later ones, are still taken: neither upsets the peer's replay window.
TEST_P(WgInterop, DatagramsNotSentOrSentLateLeaveThePeerIntact) {
    ASSERT_TRUE(waitForPeerHandshake());
    ASSERT_TRUE(ping(*engineNs, "10.77.0.1"));
    constexpr int port = 5555;
    // A plain UDP receiver in the peer namespace on its tunnel address, so every datagram below
    // crosses the tunnel.
    const int receiver = wglab::bindUdp(*peerNs, "10.77.0.1", port);
    ASSERT_GE(receiver, 0);
    const int sender = wglab::createUdp(*engineNs, "10.77.0.2", "10.77.0.1", port);
    ASSERT_GE(sender, 0);
    // Each number is sent as its decimal text in its own datagram, in ascending order.
    auto sendRange = [&](int from, int to) {
        for (int n = from; n < to; ++n) {
            const std::string text = std::to_string(n);
            ASSERT_EQ(send(sender, text.data(), text.size(), 0), ssize_t(text.size()));
        }
    };
    // What reaches the receiver within `ms` after the last arrival.
    auto receive = [&](int ms) {
        std::set<int> got;
        for (;;) {
            // Returns once nothing arrives for `ms`, so a steady stream keeps it reading.
            pollfd p{receiver, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) {
                return got;
            }
            char text[32];
            // One byte is kept back for the terminating zero before atoi; an empty or failed read
            // adds nothing.
            const ssize_t size = recv(receiver, text, sizeof text - 1, 0);
            if (size > 0) {
                text[size] = 0;
                got.insert(std::atoi(text));
            }
        }
    };
    auto range = [](int from, int to) {
        std::set<int> out;
        for (int n = from; n < to; ++n) {
            out.insert(n);
        }
        return out;
    };

    // The Driver drops the sealed datagrams for 0 to 19, and the peer must still accept the ones
    // after them.
    driver->failNextSends(20);
    sendRange(0, 40);
    EXPECT_EQ(receive(1000), range(20, 40)) << "the first 20 were lost, the rest arrive";

    driver->holdNextSends(20);
    sendRange(40, 80);
    // Datagrams 40 to 59 are held, so only 60 to 79 arrive at first and the peer's counter moves
    // past the held ones.
    EXPECT_EQ(receive(1000), range(60, 80));
    ASSERT_EQ(driver->held(), 20u);
    // Releasing sends the 20 held datagrams, whose counters are lower than ones the peer has
    // already taken.
    driver->releaseHeld();
    EXPECT_EQ(receive(1000), range(40, 60)) << "late, behind higher counters, and still taken";

    // Pings both ways show the session still works after the losses and the late arrivals.
    EXPECT_TRUE(ping(*engineNs, "10.77.0.1"));
    EXPECT_TRUE(ping(*peerNs, "10.77.0.2"));
    close(sender);
    close(receiver);
}

INSTANTIATE_TEST_SUITE_P(Calls, WgInterop, ::testing::Values(Driver::Calls::Single, Driver::Calls::Batch),
                         [](const ::testing::TestParamInfo<Driver::Calls>& info) {
                             // Names the instances Single and Batch in the test names.
                             return info.param == Driver::Calls::Batch ? "Batch" : "Single";
                         });

} // namespace
