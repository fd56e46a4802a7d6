#pragma once

#include "Ztna/WorkerMailbox.h"

#include <QJsonValue>
#include <QUuid>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace Ztna {

// The one running collection of an item handler, on a thread of its own. The owner waits for it before it
// changes or frees what the collection reads (its list, its collector) and before starting the next one. Results
// reach the owner's thread through a mailbox, so the owner's callbacks run there: delivered(id, value), and
// failed(reason) first when the collection threw. Thread start, join and the result queue are standard
// primitives, which thread checkers can follow (Qt's pool and event queue synchronise through futexes they
// cannot see).
class HandlerWorker {
public:
    using Delivered = std::function<void(const QUuid&, const QJsonValue&)>;
    using Failed = std::function<void(const std::string&)>;

    // On the owner's thread.
    HandlerWorker(Delivered delivered, Failed failed)
        : m_delivered(std::move(delivered)), m_failed(std::move(failed)),
          m_mailbox(std::make_unique<WorkerMailbox>([this] { deliverPending(); })) {}
    HandlerWorker(const HandlerWorker&) = delete;
    HandlerWorker& operator=(const HandlerWorker&) = delete;
    ~HandlerWorker() { wait(); }

    void wait() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    // Runs body() on a new thread; its value, or the empty value when it throws anything, is delivered.
    template <typename Body> void start(const QUuid& id, QJsonValue empty, Body body) {
        wait();
        try {
            m_thread = std::thread([this, id, empty, body = std::move(body)] {
                Result result{id, empty, {}};
                try {
                    result.value = body();
                } catch (const std::exception& e) {
                    result.failure = e.what();
                } catch (...) {
                    result.failure = "unknown exception";
                }
                post(std::move(result));
            });
        } catch (const std::system_error& e) {
            post(Result{id, std::move(empty), e.what()});
        }
    }

private:
    struct Result {
        QUuid id;
        QJsonValue value;
        std::optional<std::string> failure;
    };

    void post(Result result) {
        {
            std::lock_guard lock(m_mutex);
            m_results.push_back(std::move(result));
        }
        QMetaObject::invokeMethod(m_mailbox.get(), "deliver", Qt::QueuedConnection);
    }

    void deliverPending() {
        std::deque<Result> results;
        {
            std::lock_guard lock(m_mutex);
            results.swap(m_results);
        }
        for (const Result& result : results) {
            if (result.failure) {
                m_failed(*result.failure);
            }
            m_delivered(result.id, result.value);
        }
    }

    Delivered m_delivered;
    Failed m_failed;
    std::unique_ptr<WorkerMailbox> m_mailbox;
    std::mutex m_mutex;
    std::deque<Result> m_results;
    std::thread m_thread;
};

} // namespace Ztna
