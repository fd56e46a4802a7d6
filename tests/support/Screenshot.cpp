/*
 * Saves test screenshots as PNG files under the binary directory and checks them loosely with
 * non-fatal gtest expectations. Both public functions turn their picture into a QImage and pass it
 * to save. save builds the path from suite, state and locale language, checks that the image has a
 * size and more than one colour, and writes it. The screen grab first waits for every visible
 * top-level window to be exposed.
 */
#include "Screenshot.h"

#include "WaitFor.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLocale>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <gtest/gtest.h>

namespace tavro::test {

namespace {

// Compares every pixel with the top-left one and stops at the first difference; a null image must
// not be passed, since pixel(0, 0) is then out of range.
bool isFlat(const QImage& image) {
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) != first) {
                return false;
            }
        }
    }
    return true;
}

QString save(const QImage& image, const QString& suite, const QString& state) {
    // Without TAVRO_BINARY_DIR the files go under the current directory; for example, /b, suite
    // "tray", state "idle" and a Russian locale give /b/artifacts/screens/tray/idle-ru.png.
    const QString binaryDir = qEnvironmentVariable("TAVRO_BINARY_DIR", QDir::currentPath());
    const QString dir = binaryDir + "/artifacts/screens/" + suite;
    const QString path = dir + "/" + state + "-" + screenshotLanguage() + ".png";
    EXPECT_TRUE(QDir().mkpath(dir)) << dir.toStdString();
    EXPECT_GT(image.width(), 0) << path.toStdString();
    EXPECT_GT(image.height(), 0) << path.toStdString();
    // The EXPECTs above do not stop the function, so the flatness check needs its own guard here
    // and the save is still attempted.
    if (!image.isNull()) {
        EXPECT_FALSE(isFlat(image)) << "one flat colour: " << path.toStdString();
    }
    EXPECT_TRUE(image.save(path, "PNG")) << path.toStdString();
    return path;
}

} // namespace

QString screenshotLanguage() {
    return QLocale::system().language() == QLocale::Russian ? "ru" : "en";
}

QString saveScreenshot(QWidget& widget, const QString& suite, const QString& state) {
    return save(widget.grab().toImage(), suite, state);
}

QString saveScreenGrab(const QString& suite, const QString& state) {
    // The X server shows a window only once it is mapped and painted: wait for every shown window to be exposed,
    // let the widgets paint, then make sure the server has drawn all of it.
    EXPECT_TRUE(waitFor(
        [] {
            const auto windows = QGuiApplication::topLevelWindows();
            // Hidden windows count as ready, so only shown ones are waited on.
            return std::all_of(windows.begin(), windows.end(),
                               [](const QWindow* w) { return !w->isVisible() || w->isExposed(); });
        },
        5000))
        << "a window was never shown: " << state.toStdString();
    QCoreApplication::processEvents();
    QGuiApplication::sync();
    QScreen* screen = QGuiApplication::primaryScreen();
    EXPECT_NE(screen, nullptr);
    // A missing primary screen yields a null image, which fails the size checks in save instead of
    // crashing.
    return save(screen != nullptr ? screen->grabWindow(0).toImage() : QImage(), suite, state);
}

} // namespace tavro::test
