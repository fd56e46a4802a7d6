#pragma once

#include "LogBudget.h"
#include "platform/Event.h"

#include <atomic>
#include <functional>
#include <memory>
#include <spdlog/logger.h>
#include <string>
#include <thread>

// Handed to a worker function: the event is signalled once on stop and stays signalled; the flag is set just
// before, so a worker woken by the event always sees it.
struct StopToken {
    platform::Event stopEvent;
    std::atomic<bool> stopRequested{false};
};

// A stoppable worker thread running one member function of an object. Destroying it (or assigning another
// thread over it) stops the worker and waits for it to return. An exception escaping the worker is logged and
// ends the process. A worker started while a party's log scope is open runs in that party's scope: what outside
// input makes it write (a tunnel's datagrams and packets) is drawn from the budget of whoever owns the tunnel.
class JKThread {
public:
    JKThread() = default;

    // Starts fn on obj at once. Throws tavro::Exception when the stop event cannot be made.
    template <typename T> JKThread(void (T::*fn)(StopToken&), T* obj) : m_token(makeToken()) {
        m_thread = std::thread(&JKThread::runWorker,
                               std::function<void(StopToken&)>([fn, obj](StopToken& token) { (obj->*fn)(token); }),
                               std::ref(*m_token), LogBudget::currentPartyName());
    }

    JKThread(JKThread&& other) noexcept = default;
    // Stops and joins this object's own thread first, then takes over the other one's.
    JKThread& operator=(JKThread&& other) noexcept;
    JKThread(const JKThread&) = delete;
    JKThread& operator=(const JKThread&) = delete;
    ~JKThread();

    static const std::shared_ptr<spdlog::logger> logger;

private:
    static std::unique_ptr<StopToken> makeToken();
    static void runWorker(const std::function<void(StopToken&)>& work, StopToken& token, std::string party);
    void stopAndJoin() noexcept;

    // On the heap so that its address stays fixed for the worker when this object is moved.
    std::unique_ptr<StopToken> m_token;
    std::thread m_thread;
};
