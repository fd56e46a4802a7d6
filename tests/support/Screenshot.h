#pragma once

#include <QString>

class QWidget;

namespace tavro::test {

// Writes widget.grab() to $TAVRO_BINARY_DIR/artifacts/screens/<suite>/<state>-<en|ru>.png (the language of the
// system locale) for people to review, and fails the test when the picture is empty or one flat colour. No pixel
// comparison: the picture is for eyes. Returns the file's path.
QString saveScreenshot(QWidget& widget, const QString& suite, const QString& state);

// Writes the whole screen (QScreen::grabWindow(0): windows, tray, balloons, menus) the same way; for tests under a
// real X server (DesktopSession.h).
QString saveScreenGrab(const QString& suite, const QString& state);

// "ru" when the system locale is Russian, else "en".
QString screenshotLanguage();

} // namespace tavro::test
