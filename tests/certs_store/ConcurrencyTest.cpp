#include "StoreFixture.h"

#include <gtest/gtest.h>
#include <thread>

using namespace certs_test;

namespace {

class StoreConcurrency : public StoreFixture {};

// Readers and writers on several threads at once: every read sees a whole record, and the file ends up holding
// the last persisted one.
TEST_F(StoreConcurrency, OneLockGuardsRecordAndFile) {
    auto store = makeStore();
    ASSERT_EQ(store.readOrCreate(""), 3);
    constexpr int rounds = 40;

    std::thread stateWriter([&] {
        for (int i = 0; i < rounds; ++i) {
            store.setState(i % 2 == 0 ? State::Manual : State::Auto, false);
        }
    });
    std::thread dnWriter([&] {
        for (int i = 0; i < rounds; ++i) {
            store.setDefaultDn("CN=dn-" + std::to_string(i), true);
        }
    });
    std::thread keyWriter([&] {
        for (int i = 0; i < rounds / 4; ++i) {
            store.setX509Cert(X509Certificate(X509Certificate::KeyType::EC), i % 2 == 0);
        }
    });
    int keysRead = 0;
    std::thread reader([&] {
        for (int i = 0; i < rounds; ++i) {
            EXPECT_NE(store.getState(), State::Unknown);
            EXPECT_EQ(store.getDefaultDn().rfind("CN=", 0), 0U);
            keysRead += store.getX509Cert().has_value() ? 1 : 0;
        }
    });
    stateWriter.join();
    dnWriter.join();
    keyWriter.join();
    reader.join();
    EXPECT_EQ(keysRead, rounds);

    auto restarted = makeStore();
    EXPECT_EQ(restarted.readOrCreate(""), 0);
    EXPECT_EQ(restarted.getDefaultDn(), "CN=dn-" + std::to_string(rounds - 1));
    EXPECT_FALSE(std::filesystem::exists(currentFile().string() + ".tmp"));
}

} // namespace
