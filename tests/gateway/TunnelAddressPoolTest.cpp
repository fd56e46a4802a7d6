// The test gateway's pool of client tunnel addresses: long series of logins (the session benchmarks run a
// thousand) must keep getting valid, unshared addresses.
#include "TestGateway.h"

#include <gtest/gtest.h>

using testgateway::GatewayConfig;
using testgateway::TestGateway;

TEST(TunnelAddressPool, WrapsAroundSkippingHeldAddressesAndRunsOutCleanly) {
    TestGateway gateway{GatewayConfig{}};
    // The first connection keeps its address for the whole series; the others end before the next begins.
    const QString kept = gateway.nextTunnelAddress();
    EXPECT_EQ(kept, "10.8.0.2");
    EXPECT_EQ(gateway.nextTunnelAddress(), "10.8.0.3");
    gateway.releaseTunnelAddress("10.8.0.3");
    for (int login = 0; login < 600; ++login) {
        const QString address = gateway.nextTunnelAddress();
        ASSERT_NE(address, kept) << "login " << login;
        ASSERT_TRUE(address.startsWith("10.8.0.")) << address.toStdString();
        const int host = address.mid(7).toInt();
        ASSERT_GE(host, 2) << address.toStdString();
        ASSERT_LE(host, 254) << address.toStdString();
        gateway.releaseTunnelAddress(address);
    }

    // With every address held the pool says so; a released one is handed out again.
    std::vector<QString> held;
    for (QString address = gateway.nextTunnelAddress(); !address.isEmpty(); address = gateway.nextTunnelAddress()) {
        held.push_back(address);
    }
    EXPECT_EQ(held.size(), 252U); // 10.8.0.2 ... 10.8.0.254 less the kept one
    gateway.releaseTunnelAddress("10.8.0.77");
    EXPECT_EQ(gateway.nextTunnelAddress(), "10.8.0.77");
    EXPECT_TRUE(gateway.nextTunnelAddress().isEmpty());
}
