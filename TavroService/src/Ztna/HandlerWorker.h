#pragma once

#include "Ztna/WorkerMailbox.h"

#include <QJsonValue>
#include <QUuid>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace Ztna {

// The collections of an item handler, one at a time, each on a thread of its own. The owner never waits for one:
// what a request names (a gateway's list, a user's file system) may take minutes to read, and the owner is the
// event loop. A collection still running when the next one is asked for, when the owner stops or when it goes is
// cancelled and its result dropped; the next one starts once it has ended (only the latest one asked for waits).
// So the body must hold everything it reads itself (copies, shared collectors): the owner may change or free its
// own members meanwhile. Results reach the owner's thread through a mailbox, so the owner's callbacks run there:
// delivered(id, value), and failed(reason) first when the collection threw. Thread start, join and the result
// queue are standard primitives, which thread checkers can follow (Qt's pool and event queue synchronise through
// futexes they cannot see). A collection runs, and its result is handed over, in the log party whose scope was open
// when it was asked for: the gateway whose request it answers pays for what it makes the log say.
class HandlerWorker {
public:
    using Delivered = std::function<void(const QUuid&, const QJsonValue&)>;
    using Failed = std::function<void(const std::string&)>;
    using Body = std::function<QJsonValue()>;

    // Thrown inside a cancelled collection to end it early; it is never delivered.
    class Cancelled : public std::runtime_error {
    public:
        Cancelled() : std::runtime_error("collection cancelled") {}
    };

    // On the owner's thread.
    HandlerWorker(Delivered delivered, Failed failed);
    HandlerWorker(const HandlerWorker&) = delete;
    HandlerWorker& operator=(const HandlerWorker&) = delete;
    // A collection still running is cancelled and left to end by itself; nothing of it is delivered.
    ~HandlerWorker();

    // Runs body() on a new thread; its value, or the empty value when it throws anything, is delivered. A
    // collection still running is cancelled first and this one waits for its end in its place.
    void start(const QUuid& id, QJsonValue empty, Body body);
    // Cancels the running collection and drops the one waiting; returns at once.
    void cancel();

    // How long the end of the process waits for collections still running (cancelled, they end within moments);
    // past it the process ends at once with one line. Tests shorten it.
    static constexpr std::chrono::milliseconds exitWait{5000};
    static void setExitWait(std::chrono::milliseconds wait);

    // Inside a collection: whether it has been cancelled (false outside one), and an end to it when it has.
    static bool cancelled();
    static void throwIfCancelled() {
        if (cancelled()) {
            throw Cancelled();
        }
    }

private:
    // One collection, as its thread and its owner share it.
    struct Run {
        std::atomic<bool> cancelled{false};
        std::atomic<bool> ended{false};
    };

    struct Result {
        QUuid id;
        QJsonValue value;
        std::optional<std::string> failure;
        std::string party;
    };

    // What the thread reaches of its owner: gone (mailbox null) once the owner is.
    struct Channel {
        std::mutex mutex;
        WorkerMailbox* mailbox = nullptr;
        std::deque<Result> results;
    };

    struct Pending {
        QUuid id;
        QJsonValue empty;
        Body body;
        std::string party;
    };

    // Keeps the threads of collections whose owner went before they ended.
    class Keeper;

    void launch(Pending next);
    static void post(Channel& channel, Result result);
    void deliverPending();

    Delivered m_delivered;
    Failed m_failed;
    std::unique_ptr<WorkerMailbox> m_mailbox;
    std::shared_ptr<Channel> m_channel;
    std::shared_ptr<Run> m_running; // the collection whose thread has not delivered yet
    std::optional<Pending> m_next;  // asked for while another was still running
    std::thread m_thread;
};

} // namespace Ztna
