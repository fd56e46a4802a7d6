#pragma once

#include "TtlCounter.h"

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

// The gateway hosts of one session's attempts: discovery's list with its use budgets, and the pacing of moves
// between hosts. Moves go at once until the rotation is back at the attempt's first host; each later move waits
// on a single-shot timer, so that hosts that all fail fast are never tried in a loop without a pause.
class AttemptHosts : public QObject {
    Q_OBJECT

public:
    AttemptHosts(std::chrono::milliseconds moveDelay, QObject* parent);

    // A new attempt: discovery on the configured address, fresh budgets, pacing reset. Returns the first host.
    std::string startAttempt(std::string_view configuredHost);
    bool moreThanOneHost() const { return m_counter.moreThanOneHost(); }
    std::string currentHost() const;

    // Moves to the current (keep) or the next host and hands it to `probe`, now or after the pause.
    void move(bool keep, std::function<void(const std::string& host)> probe);
    // Spends one use of the current host for an HTTP redirect; false when its budget is spent.
    bool spendForRedirect();
    // Cancels a pending move (a disconnect, the attempt's end).
    void cancelMove();
    bool movePending() const { return m_moveTimer.isActive(); }

private:
    TtlCounter m_counter;
    QTimer m_moveTimer;
    std::string m_firstHost;
    bool m_leftFirstHost = false;
    bool m_roundDone = false;
    std::function<void()> m_pendingMove;
};
