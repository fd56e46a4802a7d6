#pragma once

#include "DesktopSession.h"
#include "WaitFor.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QStringList>
#include <QWidget>
#include <QWindow>
#include <cstring>

namespace tavro::test {

// The desktop the test program runs on (made by its main).
DesktopSession& desktop();

// The limit of a wait for what the X server, the tray host or this process's event loop surely does: far above what
// a slow, loaded machine takes, so that only a fault reaches it.
inline constexpr int desktopLimitMs = 60000;

// The X window that shows a top-level widget now (QWidget::winId can name one Qt has since replaced).
inline unsigned long xWindow(const QWidget& widget) {
    const QWindow* window = widget.window()->windowHandle();
    return window != nullptr ? static_cast<unsigned long>(window->winId()) : 0;
}

// A real click (through the X server) at a point of the widget, or in its middle.
inline bool clickAt(const QWidget& widget, QPoint point, int button = 1, int count = 1) {
    const QPoint inWindow = widget.mapTo(widget.window(), point);
    return desktop().click(xWindow(widget), inWindow.x(), inWindow.y(), button, count, desktopLimitMs);
}
inline bool clickOn(const QWidget& widget, int button = 1, int count = 1) {
    return clickAt(widget, widget.rect().center(), button, count);
}

// The visible top-level widget of the class (by meta-object name: Qt's private tray and balloon classes
// included), or none.
inline QWidget* visibleTopLevel(const char* className) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && std::strcmp(widget->metaObject()->className(), className) == 0) {
            return widget;
        }
    }
    return nullptr;
}

// Waits for it; none after the timeout.
inline QWidget* waitForTopLevel(const char* className, int timeoutMs = desktopLimitMs) {
    QWidget* found = nullptr;
    waitFor([&] { return (found = visibleTopLevel(className)) != nullptr; }, timeoutMs);
    return found;
}

// The embedded icon of the tray program once the tray host has given it its place and it has been drawn there;
// none after the timeout. Qt shows the icon on the root window before the host takes it, and the host moves and
// resizes it while it lays its panel out again: the icon counts as placed once the server shows it, its place and
// size have stayed the same for a while and the program's own widget has the size the server gives it.
inline QWidget* waitForTrayIcon(int timeoutMs = desktopLimitMs) {
    constexpr qint64 settleMs = 150;
    QWidget* icon = nullptr;
    DesktopSession::Placement last;
    QElapsedTimer unchanged;
    const bool placed = waitFor(
        [&] {
            icon = visibleTopLevel("QSystemTrayIconSys");
            DesktopSession::Placement now;
            if (icon == nullptr || icon->windowHandle() == nullptr || !icon->windowHandle()->isExposed() ||
                !desktop().embedded(xWindow(*icon)) || !desktop().placement(xWindow(*icon), now) || !now.viewable ||
                icon->size() != QSize(now.width, now.height)) {
                unchanged.invalidate();
                return false;
            }
            if (!unchanged.isValid() || now != last) {
                last = now;
                unchanged.start();
                return false;
            }
            return unchanged.elapsed() >= settleMs;
        },
        timeoutMs);
    return placed ? icon : nullptr;
}

// The texts of the labels inside a widget (a balloon's title and message).
inline QStringList labelTexts(const QWidget& widget) {
    QStringList texts;
    for (const QLabel* label : widget.findChildren<QLabel*>()) {
        texts << label->text();
    }
    return texts;
}

} // namespace tavro::test
