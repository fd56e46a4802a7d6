/*
 * Unit tests for ConnectionKey hashing and for TerminalTablesManager, which maps a connection key
 * to a session number and a session number to a virtual IPv4 address, so that getVirtualIP answers
 * only when both links exist. Each test builds its own manager instead of the shared getInstance
 * one, so no state leaks between tests. Keys are made from dotted addresses and host-order ports
 * that are converted to network order first, the same order the stored values use.
 */
#include "Terminal/ConnectionKey.h"
#include "Terminal/TerminalTablesManager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using Terminal::ConnectionKey;
using Terminal::TerminalTablesManager;

namespace {

// Returns the address in network byte order, as inet_pton writes it into s_addr, so the tests
// compare against the form the tables store.
uint32_t address(const char* text) {
    in_addr value{};
    ::inet_pton(AF_INET, text, &value);
    return value.s_addr;
}

// Ports go through htons before make, and protocol 6 (TCP) is the default, so most keys differ
// only where a test chooses to change them.
ConnectionKey key(const char* src, const char* dst, uint16_t srcPort, uint16_t dstPort, uint8_t protocol = 6) {
    return ConnectionKey::make(address(src), address(dst), htons(srcPort), htons(dstPort), protocol);
}

// The expected hash is the XOR of the two addresses, sign-extended from 32 to 64 bits, then XORed
// with the protocol and with the XOR of the two ports. Case two: 0x800000c0 ^ 0x000000c0 =
// 0x80000000, which has its top bit set and so widens to 0xffffffff80000000; XOR 17 gives the
// expected value.
TEST(ConnectionKeyTest, HashFollowsTheFixedFormula) {
    struct Case {
        uint32_t src, dst;
        uint16_t srcPort, dstPort;
        uint8_t protocol;
        uint64_t hash;
    };
    const Case cases[] = {
        {0x0100000a, 0x0200000a, 0x3412, 0x7856, 6, 0x03000000ull ^ 6 ^ (0x3412 ^ 0x7856)},
        // The address XOR with its top bit set is sign-extended.
        {0x800000c0, 0x000000c0, 1, 1, 17, 0xffffffff80000000ull ^ 17},
        {0, 0, 0xffff, 0, 6, 0xffffull ^ 6},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectionKey::make(c.src, c.dst, c.srcPort, c.dstPort, c.protocol).hash, c.hash)
            << std::hex << c.src << " " << c.dst;
    }
}

// Equal hashes must not merge entries, so the tables have to compare whole keys. Each colliding
// key is tied to its own session, and each session to its own address.
TEST(TerminalTablesTest, CollidingConnectionsKeepTheirOwnSessions) {
    TerminalTablesManager tables;
    tables.addVirtualIP(1, address("10.9.0.11"));
    tables.addVirtualIP(2, address("10.9.0.12"));
    tables.addVirtualIP(3, address("10.9.0.13"));
    // Same hash three ways: ports whose XOR is equal, and source and destination swapped.
    const ConnectionKey first = key("10.9.0.2", "10.9.0.1", 1000, 2000);
    // 1000 ^ 3 = 1003 and 2000 ^ 3 = 2003, and 1003 ^ 2003 = 1000 ^ 2000. htons only swaps bytes,
    // so the XOR stays equal in network order too.
    const ConnectionKey otherPorts = key("10.9.0.2", "10.9.0.1", 1000 ^ 3, 2000 ^ 3);
    // XOR is symmetric, so swapping both the addresses and the ports leaves the hash unchanged.
    const ConnectionKey swapped = key("10.9.0.1", "10.9.0.2", 2000, 1000);
    ASSERT_EQ(first.hash, otherPorts.hash);
    ASSERT_EQ(first.hash, swapped.hash);
    tables.addConnection(first, 1);
    tables.addConnection(otherPorts, 2);
    tables.addConnection(swapped, 3);
    EXPECT_EQ(tables.getVirtualIP(first), address("10.9.0.11"));
    EXPECT_EQ(tables.getVirtualIP(otherPorts), address("10.9.0.12"));
    EXPECT_EQ(tables.getVirtualIP(swapped), address("10.9.0.13"));
    // The same tuple with protocol 17 must not find the TCP entry, even though neither the
    // addresses nor the ports differ.
    EXPECT_FALSE(tables.getVirtualIP(key("10.9.0.2", "10.9.0.1", 1000, 2000, 17))) << "UDP is another connection";

    // Removing one key must delete only that key's entry and leave the other keys that share its
    // hash.
    tables.removeConnection(otherPorts);
    EXPECT_FALSE(tables.getVirtualIP(otherPorts));
    EXPECT_EQ(tables.getVirtualIP(first), address("10.9.0.11")) << "removing one leaves its colliding neighbours";
    EXPECT_EQ(tables.getVirtualIP(swapped), address("10.9.0.13"));
}

// Adding a connection for a key that is already stored overwrites its session instead of keeping
// the first one or adding a duplicate.
TEST(TerminalTablesTest, ANewConnectOfTheSameTupleReplacesTheOldSession) {
    TerminalTablesManager tables;
    tables.addVirtualIP(1, address("10.9.0.11"));
    tables.addVirtualIP(2, address("10.9.0.12"));
    const ConnectionKey reused = key("10.9.0.2", "10.9.0.1", 40000, 443);
    tables.addConnection(reused, 1);
    tables.addConnection(reused, 2); // the close of the first was missed
    EXPECT_EQ(tables.getVirtualIP(reused), address("10.9.0.12"));
}

// Connections and addresses are kept in separate tables. Addresses can be missing, added later,
// replaced only after removal, or wiped by clearTable, and none of this touches the connection
// table.
TEST(TerminalTablesTest, VirtualAddressesAreKeptUntilRemovedAndClearingKeepsConnections) {
    TerminalTablesManager tables;
    const ConnectionKey connection = key("10.9.0.2", "10.9.0.1", 40000, 80);
    tables.addConnection(connection, 7);
    // The connection is known, but session 7 has no address yet, so the lookup comes back empty.
    EXPECT_FALSE(tables.getVirtualIP(connection)) << "a session without an address";
    EXPECT_FALSE(tables.getVirtualIP(key("10.9.0.2", "10.9.0.1", 40001, 80))) << "an unrecorded connection";

    tables.addVirtualIP(7, address("10.9.0.11"));
    // A second addVirtualIP for an existing session is ignored, as the next check shows; only
    // removeVirtualIP frees the slot.
    tables.addVirtualIP(7, address("10.9.0.99"));
    EXPECT_EQ(tables.getVirtualIP(connection), address("10.9.0.11")) << "the first address stays";

    tables.removeVirtualIP(7);
    EXPECT_FALSE(tables.getVirtualIP(connection));
    tables.addVirtualIP(7, address("10.9.0.12"));
    EXPECT_EQ(tables.getVirtualIP(connection), address("10.9.0.12"));

    // clearTable drops the session-to-address entries but keeps the connection entries, as the
    // re-added address at the end proves.
    tables.clearTable();
    EXPECT_FALSE(tables.getVirtualIP(connection));
    tables.addVirtualIP(7, address("10.9.0.13"));
    EXPECT_EQ(tables.getVirtualIP(connection), address("10.9.0.13")) << "the connection survived the clearing";

    EXPECT_FALSE(tables.isTerminalMode());
    EXPECT_EQ(tables.getSourceIP(), 0u);
    tables.setIsTerminalMode(true);
    tables.setSourceIP(address("10.9.0.2"));
    EXPECT_TRUE(tables.isTerminalMode());
    EXPECT_EQ(tables.getSourceIP(), address("10.9.0.2"));
    // getInstance returns one shared object, which is a different object from this local manager.
    EXPECT_NE(&TerminalTablesManager::getInstance(), &tables);
    EXPECT_EQ(&TerminalTablesManager::getInstance(), &TerminalTablesManager::getInstance());
}

// Two writers and two readers use one manager at the same time. The test passes if every thread
// finishes without a crash or a hang and the tables still work afterwards.
TEST(TerminalTablesTest, ReadersAndWritersOnManyThreads) {
    TerminalTablesManager tables;
    constexpr int rounds = 2000;
    std::vector<std::thread> threads;
    // Cycles 50 source ports (1000 to 1049) over sessions 0 to 4, and removes the key again on
    // every third round, so entries keep being added and erased.
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
            const ConnectionKey k = key("10.9.0.2", "10.9.0.1", static_cast<uint16_t>(1000 + i % 50), 80);
            tables.addConnection(k, static_cast<unsigned long>(i % 5));
            if (i % 3 == 0) {
                tables.removeConnection(k);
            }
        }
    });
    // Keeps adding addresses for sessions 0 to 4 and wipes them on every seventh round, while also
    // flipping the terminal mode and the source IP.
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
            tables.addVirtualIP(static_cast<unsigned long>(i % 5), address("10.9.0.11") + static_cast<uint32_t>(i));
            if (i % 7 == 0) {
                tables.clearTable();
            }
            tables.setIsTerminalMode(i % 2 == 0);
            tables.setSourceIP(static_cast<uint32_t>(i));
        }
    });
    for (int reader = 0; reader < 2; ++reader) {
        threads.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                (void)tables.getVirtualIP(key("10.9.0.2", "10.9.0.1", static_cast<uint16_t>(1000 + i % 50), 80));
                (void)tables.isTerminalMode();
                (void)tables.getSourceIP();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // After all threads are joined, a fresh session and connection must still resolve, so the
    // concurrent use left the tables usable.
    tables.addVirtualIP(1, address("10.9.0.50"));
    tables.addConnection(key("10.9.0.2", "10.9.0.1", 1, 1), 1);
    EXPECT_TRUE(tables.getVirtualIP(key("10.9.0.2", "10.9.0.1", 1, 1)));
}

} // namespace
