#pragma once

#include <QFuture>
#include <QJsonValue>
#include <QThreadPool>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

namespace Ztna {

// The one running collection of an item handler. The owner waits for it before it changes or frees what the
// collection reads (its list, its collector) and before starting the next one.
class HandlerWorker {
public:
    HandlerWorker() = default;
    HandlerWorker(const HandlerWorker&) = delete;
    HandlerWorker& operator=(const HandlerWorker&) = delete;
    ~HandlerWorker() { wait(); }

    void wait() {
        if (m_future.isValid() && !m_future.isFinished()) {
            m_future.waitForFinished();
        }
    }

    // Runs body() on the global pool and hands its value to done(id, value). Whatever the body throws ends in
    // failed(reason) and done(id, empty): the cycle completes and nothing escapes into the pool.
    template <typename Body, typename Done, typename Failed>
    void start(const QUuid& id, QJsonValue empty, Body body, Done done, Failed failed) {
        wait();
        m_future =
            QtConcurrent::run(QThreadPool::globalInstance(), [id, empty = std::move(empty), body = std::move(body),
                                                              done = std::move(done), failed = std::move(failed)] {
                QJsonValue value;
                try {
                    value = body();
                } catch (const std::exception& e) {
                    failed(std::string(e.what()));
                    value = empty;
                } catch (...) {
                    failed(std::string("unknown exception"));
                    value = empty;
                }
                done(id, value);
            });
    }

private:
    QFuture<void> m_future;
};

// Why collections failed, from the pool thread to the handler's "collect failed" line on the main thread.
class FailureReasons {
public:
    void push(std::string reason) {
        std::lock_guard lock(m_mutex);
        m_reasons.push_back(std::move(reason));
    }
    std::string pop() {
        std::lock_guard lock(m_mutex);
        if (m_reasons.empty()) {
            return {};
        }
        std::string reason = std::move(m_reasons.front());
        m_reasons.pop_front();
        return reason;
    }

private:
    std::mutex m_mutex;
    std::deque<std::string> m_reasons;
};

} // namespace Ztna
