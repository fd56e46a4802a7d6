#pragma once

#include <QObject>
#include <functional>

namespace Ztna {

// Where a collection thread drops its result: the thread asks for deliver() by name as a queued call, so the
// result is handed over on the owner's thread, under the worker's own lock. A mailbox that is gone takes no
// calls any more.
class WorkerMailbox : public QObject {
    Q_OBJECT
public:
    explicit WorkerMailbox(std::function<void()> deliver) : m_deliver(std::move(deliver)) {}

    Q_INVOKABLE void deliver() { m_deliver(); }

private:
    std::function<void()> m_deliver;
};

} // namespace Ztna
