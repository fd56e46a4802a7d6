/*
 * Polls from zero-delay single-shot timers, each arming the next, until a visible modal widget is
 * active or the deadline passes.
 */
#include "ModalDriver.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>
#include <memory>

namespace tavro::test {

namespace {

void poll(std::shared_ptr<std::function<void(QWidget&)>> action, QDeadlineTimer deadline) {
    // A zero-delay timer runs in whichever event loop spins, including the modal's own exec loop.
    // The shared_ptr gives every re-armed lambda the one action.
    QTimer::singleShot(0, [action, deadline] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal != nullptr && modal->isVisible()) {
            (*action)(*modal);
        } else if (deadline.hasExpired()) {
            ADD_FAILURE() << "no modal window opened";
        } else {
            poll(action, deadline);
        }
    });
}

} // namespace

void whenModalOpens(std::function<void(QWidget& modal)> action, int timeoutMs) {
    poll(std::make_shared<std::function<void(QWidget&)>>(std::move(action)), QDeadlineTimer(timeoutMs));
}

} // namespace tavro::test
