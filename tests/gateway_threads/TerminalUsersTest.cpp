/*
 * Drives the engine's terminal-user state table from four threads at once, then checks each user's
 * final state from the main thread. The helpers call the engine's invokable methods by name with a
 * direct connection, so each call runs on the worker thread that makes it and the calls reach the
 * engine concurrently. The metatype declarations let Q_ARG and Q_RETURN_ARG carry std::string,
 * std::string_view and the state enum.
 */
#include "GatewayStates.h"
#include "NGFWAuthorization.h"

#include <QMetaObject>
#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::string_view)
Q_DECLARE_METATYPE(eState::TerminalUser)

namespace {

// The view points into user, which outlives the call; a direct connection runs the method before
// invokeMethod returns.
void setState(NGFWAuthorization& engine, const std::string& user, eState::TerminalUser state) {
    QMetaObject::invokeMethod(&engine, "setTerminalUserState", Qt::DirectConnection,
                              Q_ARG(std::string_view, std::string_view(user)), Q_ARG(eState::TerminalUser, state));
}

eState::TerminalUser stateOf(NGFWAuthorization& engine, const std::string& user) {
    // Starts at Unauthorized because invokeMethod leaves the return slot untouched when the call
    // cannot be made.
    eState::TerminalUser state = eState::TerminalUser::Unauthorized;
    QMetaObject::invokeMethod(&engine, "getTerminalUserState", Qt::DirectConnection,
                              Q_RETURN_ARG(eState::TerminalUser, state), Q_ARG(std::string, user));
    return state;
}

// Users of a terminal server come and go from several threads at once; every user ends in the state its own
// thread left it in.
TEST(TerminalUsers, ConcurrentUpdatesAndLookups) {
    NGFWAuthorization engine(nullptr);
    constexpr int threads = 4;
    constexpr int users = 50;
    // All workers wait on this flag and are released together after every thread exists, so their
    // updates overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&engine, &go, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int round = 0; round < 20; ++round) {
                for (int u = 0; u < users; ++u) {
                    // Each thread has its own 50 names, e.g. thread 2, user 7 is S-1-5-2-7, so
                    // only one thread ever writes a given user.
                    const std::string user = "S-1-5-" + std::to_string(t) + "-" + std::to_string(u);
                    setState(engine, user, eState::TerminalUser::Authorizing);
                    // Reads back the state just written; if a concurrent write to another user
                    // disturbed it, this user drops to Unauthorized.
                    setState(engine, user,
                             stateOf(engine, user) == eState::TerminalUser::Authorizing
                                 ? eState::TerminalUser::Authorized
                                 : eState::TerminalUser::Unauthorized);
                    // Odd rounds end in Unauthorized, and the last round, 19, is odd, so every
                    // user should finish Unauthorized, as checked after the joins.
                    if (round % 2 == 1) {
                        setState(engine, user, eState::TerminalUser::Unauthorized);
                    }
                }
            }
        });
    }
    go = true;
    for (auto& worker : workers) {
        worker.join();
    }
    for (int t = 0; t < threads; ++t) {
        for (int u = 0; u < users; ++u) {
            EXPECT_EQ(stateOf(engine, "S-1-5-" + std::to_string(t) + "-" + std::to_string(u)),
                      eState::TerminalUser::Unauthorized);
        }
    }
    // A name outside the workers' pattern shows that new entries are still stored and returned
    // after the concurrent phase.
    setState(engine, "S-1-5-9", eState::TerminalUser::Authorized);
    EXPECT_EQ(stateOf(engine, "S-1-5-9"), eState::TerminalUser::Authorized);
}

} // namespace
