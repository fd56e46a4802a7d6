#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

// Work that outside input can make as long as it likes (connections waiting to be accepted, lines a client sent,
// messages a gateway sent) done a bounded number of steps per turn of the event loop: whatever is left goes on
// in the next turn, after the loop has served its other sources, so no one peer can hold the loop.
class TurnSlices : public QObject {
public:
    // `step` does one piece of work and answers whether more is left; at most `perTurn` steps run in one turn.
    // A step may destroy this object (or its owner): the slice then ends there.
    TurnSlices(int perTurn, std::function<bool()> step, QObject* parent = nullptr);
    // The same, and a slice also ends once its steps have spent `costPerTurn` (what each step reports through
    // spend()): a few large pieces of work cost a turn as much as many small ones.
    TurnSlices(int perTurn, qint64 costPerTurn, std::function<bool()> step, QObject* parent = nullptr);

    // Runs a slice now, unless one is already due on the next turn (that one goes on in order, so a turn never
    // runs more than one slice).
    void run();
    // Runs the next slice on the next turn.
    void runNextTurn();
    // Drops a slice that is due.
    void cancel();
    // A slice is due on the next turn.
    bool pending() const;

    // What the running step cost; once a slice's steps have spent the budget, the rest waits for the next turn.
    void spend(qint64 cost) { m_spent += cost; }

    int perTurn() const { return m_perTurn; }

private:
    void slice();

    int m_perTurn;
    qint64 m_costPerTurn = 0; // 0: steps alone bound a slice
    qint64 m_spent = 0;
    std::function<bool()> m_step;
    QTimer m_next;
};
