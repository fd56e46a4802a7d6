#include "Crypto.h"

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <regex>
#include <set>
#include <thread>

TEST(Crypto, TenThousandUuidsAreWellFormedAndUnique) {
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 10000; ++i) {
        const std::string uuid = tavro_crypto::generateUuid();
        ASSERT_TRUE(std::regex_match(uuid, form)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 10000u);
}

// A thread that used OpenSSL (its random generators, an error) and ends only while the process runs its exit
// handlers, as Qt's network thread may, still finds the library there: it frees its own state, and nothing of it
// is lost. The thread's end is tied to a static made before OpenSSL's first use in this statement, so that any
// exit handler OpenSSL registered would run before it.
TEST(Crypto, AThreadEndingAtProcessExitStillFindsTheLibrary) {
    EXPECT_EXIT(
        {
            struct LateThread {
                std::mutex mutex;
                std::condition_variable release;
                bool released = false;
                std::thread thread;
                ~LateThread() {
                    {
                        std::lock_guard lock(mutex);
                        released = true;
                    }
                    release.notify_all();
                    thread.join();
                    if (OPENSSL_init_crypto(0, nullptr) != 1) {
                        std::_Exit(3); // the library was torn down under the running thread
                    }
                }
            };
            static LateThread late;
            std::promise<bool> used;
            late.thread = std::thread([&used] {
                std::array<unsigned char, 32> bytes{};
                const bool ok = RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1 &&
                                RAND_priv_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1;
                ERR_raise_data(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR, "left on this thread's queue");
                used.set_value(ok);
                std::unique_lock lock(late.mutex);
                late.release.wait(lock, [] { return late.released; });
            });
            std::exit(used.get_future().get() ? 0 : 4);
        },
        testing::ExitedWithCode(0), "");
}
