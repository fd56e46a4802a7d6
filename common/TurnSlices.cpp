/*
 * Runs a step function in bounded slices, one slice per turn of the event loop, with a
 * zero-interval single-shot timer marking that a slice is due. run() starts a slice at once, and
 * runNextTurn() only arms the timer. Each slice runs until the step reports no more work, the step
 * count is reached or the reported cost reaches its budget. Whatever is left waits on the
 * still-armed timer.
 */
#include "TurnSlices.h"

#include <QPointer>
#include <utility>

TurnSlices::TurnSlices(int perTurn, std::function<bool()> step, QObject* parent)
    : TurnSlices(perTurn, 0, std::move(step), parent) {}

// A zero or negative perTurn becomes 1 and a negative cost budget becomes 0, so a slice always
// runs at least one step.
TurnSlices::TurnSlices(int perTurn, qint64 costPerTurn, std::function<bool()> step, QObject* parent)
    : QObject(parent), m_perTurn(perTurn > 0 ? perTurn : 1), m_costPerTurn(costPerTurn > 0 ? costPerTurn : 0),
      m_step(std::move(step)) {
    m_next.setSingleShot(true);
    m_next.setInterval(0);
    connect(&m_next, &QTimer::timeout, this, &TurnSlices::slice);
}

void TurnSlices::run() {
    if (!m_next.isActive()) {
        slice();
    }
}

void TurnSlices::runNextTurn() {
    if (!m_next.isActive()) {
        m_next.start();
    }
}

void TurnSlices::cancel() {
    m_next.stop();
}

bool TurnSlices::pending() const {
    return m_next.isActive();
}

// The timer is armed before the first step and stopped only when the step reports no more work, so
// a slice that ends on its count or its budget leaves the rest due next turn. For example, with
// costPerTurn 100 and steps that spend 60 each, the slice ends after two steps (120), however
// large perTurn is.
void TurnSlices::slice() {
    const QPointer<TurnSlices> alive(this);
    // The step may end up here again (a signal it emits reaching run()): that turn's budget is already spent.
    m_next.start();
    m_spent = 0;
    for (int done = 0; done < m_perTurn; ++done) {
        const bool more = m_step();
        // The step destroyed this object, so no member may be touched.
        if (!alive) {
            return;
        }
        if (!more) {
            m_next.stop();
            return;
        }
        if (m_costPerTurn > 0 && m_spent >= m_costPerTurn) {
            return;
        }
    }
}
