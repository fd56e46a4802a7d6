#include "DesktopSession.h"
#include "DesktopWidgets.h"
#include "ProgramSide.h"

#include <QApplication>
#include <gtest/gtest.h>
#include <iostream>

const ProgramSide thisProgramSide = ProgramSide::Client;

namespace {
tavro::test::DesktopSession* theDesktop = nullptr;
} // namespace

tavro::test::DesktopSession& tavro::test::desktop() {
    return *theDesktop;
}

// Like the other widget tests' main, but on a throw-away X desktop with a tray host that outlives the application
// object.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    tavro::test::DesktopSession desktop(true, tavro::test::desktopLimitMs);
    if (!desktop.valid()) {
        std::cerr << "no desktop for the tests: " << desktop.error() << '\n';
        return 1;
    }
    theDesktop = &desktop;
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    // A menu that rolls open is drawn by a stand-in window for a while: the screen grabs want the menu itself.
    QApplication::setEffectEnabled(Qt::UI_General, false);
    return RUN_ALL_TESTS();
}
