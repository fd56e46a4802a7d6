#include "JKThread.h"
#include "Exception.h"
#include "LogBudget.h"
#include "Logger.h"
#include "platform/Wait.h"

#include <array>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

bool waitFor(const platform::Event& event) {
    return platform::waitForAny(std::array{event.fd()}, 5000) == 0;
}

// Blocks on its stop event and a pipe at once, as the tunnel's readers do.
class PipeWorker {
public:
    PipeWorker() { EXPECT_EQ(::pipe(m_pipe.data()), 0); }
    ~PipeWorker() {
        ::close(m_pipe[0]);
        ::close(m_pipe[1]);
    }

    void work(StopToken& token) {
        const std::array fds{token.stopEvent.fd(), m_pipe[0]};
        for (;;) {
            const int index = platform::waitForAny(fds, -1);
            if (index == 1) {
                char byte = 0;
                if (::read(m_pipe[0], &byte, 1) == 1) {
                    ++received;
                    receivedEvent.set();
                }
                continue;
            }
            sawStopFlag = index == 0 && token.stopRequested.load();
            stoppedEvent.set();
            return;
        }
    }

    void send() { ASSERT_EQ(::write(m_pipe[1], "x", 1), 1); }

    std::atomic<int> received{0};
    std::atomic<bool> sawStopFlag{false};
    platform::Event receivedEvent;
    platform::Event stoppedEvent;

private:
    std::array<int, 2> m_pipe{-1, -1};
};

class PollingWorker {
public:
    void work(StopToken& token) {
        while (!token.stopRequested.load()) {
            ++rounds;
            std::this_thread::yield();
        }
        stoppedEvent.set();
    }
    std::atomic<long> rounds{0};
    platform::Event stoppedEvent;
};

class ReturningWorker {
public:
    void work(StopToken&) { doneEvent.set(); }
    platform::Event doneEvent;
};

// Notes the log party its thread runs in, and that of a worker it starts itself (as the TLS tunnel's service
// thread starts the adapter's reader).
class PartyWorker {
public:
    void work(StopToken&) {
        party = LogBudget::currentPartyName();
        JKThread inner(&PartyWorker::innerWork, this);
        (void)waitFor(innerDone);
        doneEvent.set();
    }
    void innerWork(StopToken&) {
        innerParty = LogBudget::currentPartyName();
        innerDone.set();
    }
    std::string party = "unset";
    std::string innerParty = "unset";
    platform::Event innerDone;
    platform::Event doneEvent;
};

} // namespace

// A worker runs in the scope that was open where it was started, whatever the starting thread opens afterwards;
// one started outside any scope writes in none.
TEST(JKThread, AWorkerWritesInThePartyWhoseScopeStartedIt) {
    struct Case {
        const char* what;
        std::string partyAtStart;
    };
    const Case cases[] = {
        {"an account's tunnel", LogBudget::accountParty(1000)},
        {"a gateway's tunnel", LogBudget::gatewayParty("gw.example")},
        {"started outside any scope", ""},
    };
    for (const auto& c : cases) {
        PartyWorker worker;
        std::optional<JKThread> thread;
        {
            const LogBudget::Scope scope(c.partyAtStart);
            thread.emplace(&PartyWorker::work, &worker);
        }
        // Another party's turn on the starting thread changes nothing for the worker.
        const LogBudget::Scope later(LogBudget::accountParty(4242));
        ASSERT_TRUE(waitFor(worker.doneEvent)) << c.what;
        thread.reset();
        EXPECT_EQ(worker.party, c.partyAtStart) << c.what;
        EXPECT_EQ(worker.innerParty, c.partyAtStart) << c.what;
    }
}

TEST(JKThread, WorkerWakesForPipeOrStopAndDestructionJoinsQuickly) {
    PipeWorker worker;
    std::optional<JKThread> thread(std::in_place, &PipeWorker::work, &worker);
    worker.send();
    ASSERT_TRUE(waitFor(worker.receivedEvent));
    EXPECT_EQ(worker.received.load(), 1);

    const auto start = std::chrono::steady_clock::now();
    thread.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_TRUE(worker.sawStopFlag.load());
    EXPECT_EQ(platform::waitForAny(std::array{worker.stoppedEvent.fd()}, 0), 0);
}

TEST(JKThread, PollingWorkerSeesTheFlag) {
    PollingWorker worker;
    {
        JKThread thread(&PollingWorker::work, &worker);
        while (worker.rounds.load() == 0) {
            std::this_thread::yield();
        }
    }
    EXPECT_EQ(platform::waitForAny(std::array{worker.stoppedEvent.fd()}, 0), 0);
}

TEST(JKThread, EmptyMovedFromAndFinishedThreads) {
    { JKThread empty; }

    PipeWorker worker;
    JKThread owner;
    {
        JKThread started(&PipeWorker::work, &worker);
        owner = std::move(started);
    } // destroying the moved-from object must not stop the worker
    worker.send();
    ASSERT_TRUE(waitFor(worker.receivedEvent));
    EXPECT_FALSE(worker.sawStopFlag.load());

    ReturningWorker finished;
    JKThread restarted(&ReturningWorker::work, &finished);
    ASSERT_TRUE(waitFor(finished.doneEvent));
    const auto start = std::chrono::steady_clock::now();
    { JKThread moved(std::move(restarted)); } // joins a worker that has already returned
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(JKThread, AssigningOverAThreadStopsAndJoinsItFirst) {
    // The workers outlive the thread member that runs them.
    ReturningWorker failed;
    PipeWorker first;
    PipeWorker second;
    JKThread member(&ReturningWorker::work, &failed);
    ASSERT_TRUE(waitFor(failed.doneEvent));

    // A restart after the worker has ended on its own.
    member = JKThread(&PipeWorker::work, &first);
    first.send();
    ASSERT_TRUE(waitFor(first.receivedEvent));

    // Over a worker that still runs: it is stopped before the new one is taken over.
    member = JKThread(&PipeWorker::work, &second);
    EXPECT_TRUE(first.sawStopFlag.load());
    second.send();
    ASSERT_TRUE(waitFor(second.receivedEvent));
}

namespace {

class ThrowingWorker {
public:
    explicit ThrowingWorker(bool standard) : m_standard(standard) {}
    void work(StopToken&) {
        if (m_standard) {
            throw tavro::Exception("SocketDescriptor has invalid value.");
        }
        throw 42;
    }

private:
    bool m_standard;
};

// Starts a worker that throws and blocks until it ends the process.
void runThrowingWorker(bool standard) {
    tavro_logger::setLogToStdErr(true);
    ThrowingWorker worker(standard);
    JKThread thread(&ThrowingWorker::work, &worker);
    platform::Event never;
    platform::waitForAny(std::array{never.fd()}, -1);
}

} // namespace

TEST(JKThreadDeathTest, EscapingExceptionIsLoggedAndEndsTheProcess) {
    EXPECT_DEATH(runThrowingWorker(true),
                 "C\\[[0-9: -]+\\]\\[JKThread\\]: Unhandled exception in thread SocketDescriptor has invalid value\\.");
    EXPECT_DEATH(runThrowingWorker(false), "C\\[[0-9: -]+\\]\\[JKThread\\]: Unhandled unknown exception in thread");
}
