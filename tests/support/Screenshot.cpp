#include "Screenshot.h"

#include <QDir>
#include <QImage>
#include <QLocale>
#include <QPixmap>
#include <QWidget>
#include <gtest/gtest.h>

namespace tavro::test {

namespace {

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

} // namespace

QString screenshotLanguage() {
    return QLocale::system().language() == QLocale::Russian ? "ru" : "en";
}

QString saveScreenshot(QWidget& widget, const QString& suite, const QString& state) {
    const QString binaryDir = qEnvironmentVariable("TAVRO_BINARY_DIR", QDir::currentPath());
    const QString dir = binaryDir + "/artifacts/screens/" + suite;
    const QString path = dir + "/" + state + "-" + screenshotLanguage() + ".png";
    EXPECT_TRUE(QDir().mkpath(dir)) << dir.toStdString();

    const QImage image = widget.grab().toImage();
    EXPECT_GT(image.width(), 0) << path.toStdString();
    EXPECT_GT(image.height(), 0) << path.toStdString();
    if (!image.isNull()) {
        EXPECT_FALSE(isFlat(image)) << "one flat colour: " << path.toStdString();
    }
    EXPECT_TRUE(image.save(path, "PNG")) << path.toStdString();
    return path;
}

} // namespace tavro::test
