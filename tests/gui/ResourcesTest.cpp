/*
 * Checks the bundled Qt resources and the password fields of the GUI widgets. The first test lists
 * every file in the :/images and :/font resource directories and requires each one to be stored
 * uncompressed. It then registers the font to confirm its family, and opens each tray image and
 * SVG drawing to check its pixel size, reading the drawings both through QImage and through QIcon
 * at device pixel ratio 2. The second test builds each widget and the main-window form, collects
 * their line edits, and requires every edit whose object name contains "password" to mask its
 * input.
 */
#include "ProfileInfo.h"
#include "gui/widget/DiagnosticsPanel.h"
#include "gui/widget/EnterCredentials.h"
#include "gui/widget/TwoFactorInput.h"
#include "gui/widget/profiles/ProfileEditor.h"
#include "gui/widget/profiles/ProfilesControl.h"
#include "gui/widget/profiles/ProfilesListModel.h"
#include "ui_TMainWnd.h"

#include <QDirIterator>
#include <QFontDatabase>
#include <QIcon>
#include <QImage>
#include <QLineEdit>
#include <QMainWindow>
#include <QResource>
#include <gtest/gtest.h>

namespace {

// Walks only the files directly inside the two directories, because QDirIterator without the
// Subdirectories flag does not descend, so files in nested folders never reach the count below.
QStringList resourceFiles() {
    QStringList files;
    for (const char* dir : {":/images", ":/font"}) {
        QDirIterator it(dir, QDir::Files);
        while (it.hasNext()) {
            files << it.next();
        }
    }
    return files;
}

} // namespace

TEST(Resources, EveryResourceLoadsUncompressed) {
    const QStringList files = resourceFiles();
    // The font, three tray icons and thirteen drawings.
    EXPECT_EQ(files.size(), 17) << files.join(' ').toStdString();
    for (const QString& file : files) {
        // Each file is checked on its own, so one compressed entry fails with its path in the
        // message.
        EXPECT_EQ(QResource(file).compressionAlgorithm(), QResource::NoCompression) << file.toStdString();
    }

    // addApplicationFont returns -1 on failure, hence the ASSERT before the id is used; the font
    // is removed afterwards so it stays registered only for this check.
    const int font = QFontDatabase::addApplicationFont(":/font/Roboto-Bold.ttf");
    ASSERT_GE(font, 0);
    EXPECT_TRUE(QFontDatabase::applicationFontFamilies(font).contains("Roboto"));
    QFontDatabase::removeApplicationFont(font);

    // These paths have no extension, so QImage must recognise the format from the content; each
    // must decode at 1000 by 1000 pixels.
    for (const char* tray : {":/images/tavro", ":/images/tavro_disconnect", ":/images/tavro_process"}) {
        EXPECT_EQ(QImage(tray).size(), QSize(1000, 1000)) << tray;
    }

    const std::pair<const char*, QSize> drawings[] = {
        {"client_logo.svg", {35, 35}},
        {"copy_normal.svg", {17, 20}},
        {"copy_pressed.svg", {17, 20}},
        {"account_gray.svg", {17, 17}},
        {"account_red.svg", {17, 17}},
        {"account_green.svg", {17, 17}},
        {"account_blue.svg", {17, 17}},
        {"log_icon.svg", {16, 16}},
        {"cog.svg", {20, 20}},
        {"log.svg", {24, 24}},
        {"arrow_navigation.svg", {20, 20}},
        {"tavro_pencil_active.svg", {16, 16}},
        {"tavro_trash_active.svg", {16, 16}},
    };
    for (const auto& [name, size] : drawings) {
        const QString path = QString(":/images/") + name;
        // The image-format plugin and the icon-engine plugin both read SVG.
        EXPECT_EQ(QImage(path).size(), size) << name;
        EXPECT_FALSE(QIcon(path).pixmap(size, 2.0).isNull()) << name;
        // At ratio 2.0 the icon engine renders at twice the requested size, for example 17x20
        // becomes 34x40.
        EXPECT_EQ(QIcon(path).pixmap(size, 2.0).size(), size * 2) << name;
    }
}

TEST(Resources, EveryPasswordFieldHidesWhatIsTyped) {
    ProfileInfo profile("ivanov", "gw.example.test", false, "secret", true, false);
    std::vector<std::unique_ptr<QWidget>> owners;
    owners.push_back(std::make_unique<ProfileEditor>(&profile, nullptr));
    owners.push_back(std::make_unique<EnterCredentials>(&profile, nullptr));
    owners.push_back(std::make_unique<TwoFactorInput>(nullptr));
    owners.push_back(std::make_unique<DiagnosticsPanel>(nullptr));
    owners.push_back(std::make_unique<ProfilesControl>(QSharedPointer<ProfilesListModel>::create(), nullptr));
    auto window = std::make_unique<QMainWindow>();
    Ui_TMainWnd form;
    // setupUi fills the window with the form's children; moving the window into owners lets the
    // loop below search it like the other widgets.
    form.setupUi(window.get());
    owners.push_back(std::move(window));

    int passwordFields = 0;
    for (const auto& owner : owners) {
        for (const QLineEdit* edit : owner->findChildren<QLineEdit*>()) {
            // The match ignores case, so "Password" and "password" in a name both count.
            if (edit->objectName().contains("password", Qt::CaseInsensitive)) {
                ++passwordFields;
                EXPECT_EQ(edit->echoMode(), QLineEdit::Password) << edit->objectName().toStdString();
            }
        }
    }
    // Exactly two fields must match, so renaming a field away from "password" or adding another
    // one changes the count and fails.
    EXPECT_EQ(passwordFields, 2);
}
