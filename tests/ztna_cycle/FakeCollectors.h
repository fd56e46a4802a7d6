#pragma once

#include "LogBudget.h"
#include "Ztna/FirewallInfoCollectorBase.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

// A firewall source the test steers: each call reports a numbered version ("1", "2", ...); while held, calls wait
// at the latch until the test lets them go.
class LatchedFirewall : public Ztna::FirewallInfoCollectorBase {
public:
    struct Control {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        int holdCall = 0; // this call (counted from 1) waits too
        int entered = 0;
        int finished = 0;
        std::function<void()> thrower;
        // The log party each call ran in, in the order of the calls.
        std::vector<std::string> parties;

        void hold() {
            std::lock_guard lock(mutex);
            held = true;
        }
        void release() {
            {
                std::lock_guard lock(mutex);
                held = false;
                holdCall = 0;
            }
            changed.notify_all();
        }
        // Waits (bounded) until that many calls have reached the latch.
        bool waitEntered(int count) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= count; });
        }
    };

    explicit LatchedFirewall(Control& control) : m_control(control) {}

    void collectFWInfo(QList<QSharedPointer<Ztna::FWInfo>>& list) override {
        int number = 0;
        {
            std::unique_lock lock(m_control.mutex);
            number = ++m_control.entered;
            m_control.parties.push_back(LogBudget::currentPartyName());
            m_control.changed.notify_all();
            m_control.changed.wait_for(lock, std::chrono::seconds(10),
                                       [this, number] { return !m_control.held && number != m_control.holdCall; });
            if (m_control.thrower) {
                ++m_control.finished;
                m_control.thrower();
            }
        }
        auto info = QSharedPointer<Ztna::FWInfo>::create();
        info->active = true;
        info->name = QStringLiteral("fake");
        info->version = QString::number(number);
        list.append(info);
        std::lock_guard lock(m_control.mutex);
        ++m_control.finished;
    }

private:
    Control& m_control;
};
