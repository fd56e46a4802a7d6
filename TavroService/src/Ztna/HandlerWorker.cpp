#include "Ztna/HandlerWorker.h"

#include "LogBudget.h"
#include "Logger.h"

#include <QCoreApplication>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace Ztna {

namespace {

TAVRO_UNIT_LOGGER(logger);

std::atomic<std::chrono::milliseconds::rep> s_exitWaitMs{HandlerWorker::exitWait.count()};

// The cancel flag of the collection running on this thread.
thread_local const std::atomic<bool>* t_cancelled = nullptr;

} // namespace

// Nobody waits for these threads while the service runs; each is joined once it has ended (when the next one comes
// in), and what is left when the application object goes is joined then, before the statics the collections use
// are destroyed: cancelled, they end at their next step. That wait is bounded: a collection stuck in a call that
// never returns would keep a stopped service's process alive, so past the bound the process ends at once, without
// running the destructors of statics such a thread may still use. Never destroyed itself, for a thread left at the
// very end.
class HandlerWorker::Keeper {
public:
    static Keeper& instance() {
        static Keeper* const keeper = new Keeper; // NOLINT: deliberately never destroyed
        return *keeper;
    }

    // A collection's thread is about to end: the exit's wait may go on.
    void ended(Run& run) {
        {
            std::lock_guard lock(m_mutex);
            run.ended = true;
        }
        m_endedSignal.notify_all();
    }

    void adopt(std::thread thread, std::shared_ptr<Run> run) {
        std::vector<std::thread> ended;
        {
            std::lock_guard lock(m_mutex);
            for (auto it = m_kept.begin(); it != m_kept.end();) {
                if (it->run->ended) {
                    ended.push_back(std::move(it->thread));
                    it = m_kept.erase(it);
                } else {
                    ++it;
                }
            }
            m_kept.push_back({std::move(thread), std::move(run)});
            if (!m_atExit && QCoreApplication::instance() != nullptr) {
                qAddPostRoutine(&Keeper::joinAll);
                m_atExit = true;
            }
        }
        for (std::thread& done : ended) {
            done.join();
        }
    }

private:
    struct Kept {
        std::thread thread;
        std::shared_ptr<Run> run;
    };

    static void joinAll() {
        Keeper& keeper = instance();
        std::vector<Kept> kept;
        const auto wait = std::chrono::milliseconds(s_exitWaitMs.load());
        bool allEnded = false;
        {
            std::unique_lock lock(keeper.m_mutex);
            kept.swap(keeper.m_kept);
            keeper.m_atExit = false;
            allEnded = keeper.m_endedSignal.wait_for(lock, wait, [&kept] {
                return std::all_of(kept.begin(), kept.end(), [](const Kept& one) { return one.run->ended.load(); });
            });
        }
        if (!allEnded) {
            const auto left =
                std::count_if(kept.begin(), kept.end(), [](const Kept& one) { return !one.run->ended.load(); });
            logger->error("{} posture collections did not end within {} ms of the process's end; it ends without them",
                          left, wait.count());
            std::_Exit(EXIT_FAILURE);
        }
        for (Kept& one : kept) {
            one.thread.join();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_endedSignal;
    std::vector<Kept> m_kept;
    bool m_atExit = false;
};

HandlerWorker::HandlerWorker(Delivered delivered, Failed failed)
    : m_delivered(std::move(delivered)), m_failed(std::move(failed)),
      m_mailbox(std::make_unique<WorkerMailbox>([this] { deliverPending(); })), m_channel(std::make_shared<Channel>()) {
    m_channel->mailbox = m_mailbox.get();
}

HandlerWorker::~HandlerWorker() {
    {
        std::lock_guard lock(m_channel->mutex);
        m_channel->mailbox = nullptr;
        m_channel->results.clear();
    }
    if (m_running) {
        m_running->cancelled = true;
    }
    if (m_thread.joinable()) {
        Keeper::instance().adopt(std::move(m_thread), m_running ? m_running : std::make_shared<Run>());
    }
}

void HandlerWorker::setExitWait(std::chrono::milliseconds wait) {
    s_exitWaitMs = wait.count();
}

bool HandlerWorker::cancelled() {
    return t_cancelled != nullptr && t_cancelled->load();
}

void HandlerWorker::start(const QUuid& id, QJsonValue empty, Body body) {
    Pending next{id, std::move(empty), std::move(body), LogBudget::currentPartyName()};
    if (m_running) {
        m_running->cancelled = true;
        m_next = std::move(next);
        return;
    }
    launch(std::move(next));
}

void HandlerWorker::cancel() {
    if (m_running) {
        m_running->cancelled = true;
    }
    m_next.reset();
}

void HandlerWorker::launch(Pending next) {
    auto run = std::make_shared<Run>();
    m_running = run;
    try {
        m_thread = std::thread([channel = m_channel, run, id = next.id, empty = next.empty, body = std::move(next.body),
                                party = next.party] {
            t_cancelled = &run->cancelled;
            Result result{id, empty, {}, party};
            {
                const LogBudget::Scope scope(party);
                try {
                    result.value = body();
                } catch (const std::exception& e) {
                    result.failure = e.what();
                } catch (...) {
                    result.failure = "unknown exception";
                }
            }
            post(*channel, std::move(result));
            t_cancelled = nullptr;
            Keeper::instance().ended(*run);
        });
    } catch (const std::system_error& e) {
        post(*m_channel, Result{next.id, std::move(next.empty), e.what(), std::move(next.party)});
        run->ended = true;
    }
}

void HandlerWorker::post(Channel& channel, Result result) {
    std::lock_guard lock(channel.mutex);
    if (channel.mailbox == nullptr) {
        return; // the owner is gone
    }
    channel.results.push_back(std::move(result));
    QMetaObject::invokeMethod(channel.mailbox, "deliver", Qt::QueuedConnection);
}

void HandlerWorker::deliverPending() {
    std::deque<Result> results;
    {
        std::lock_guard lock(m_channel->mutex);
        results.swap(m_channel->results);
    }
    for (const Result& result : results) {
        // Its thread has posted its last word: its end is a matter of moments.
        if (m_thread.joinable()) {
            m_thread.join();
        }
        const bool dropped = m_running && m_running->cancelled;
        m_running.reset();
        if (dropped) {
            continue;
        }
        const LogBudget::Scope scope(result.party);
        if (result.failure) {
            m_failed(*result.failure);
        }
        m_delivered(result.id, result.value);
    }
    if (!m_running && m_next) {
        Pending next = std::move(*m_next);
        m_next.reset();
        launch(std::move(next));
    }
}

} // namespace Ztna
