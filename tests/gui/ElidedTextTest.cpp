/*
 * Tests text fitting and two small dialogs: truncateTextWithExistingNewlines wraps words into a
 * number of lines of a given pixel width and ends cut text with three dots,
 * setTextWithWordWrapAndNewlines puts that text on a label with the whole text as tooltip,
 * ElidedLabel reports whether painting cut its text, the two-factor popup confirms only a typed
 * code, and the credentials dialog starts from a profile and places the focus. Widths are taken
 * from the label's own font metrics, so the cases hold for any font.
 */
#include "gui/widget/ElidedText.h"
#include "GuiFixtures.h"
#include "ProfileInfo.h"
#include "gui/widget/ElidedLabel.h"
#include "gui/widget/EnterCredentials.h"
#include "gui/widget/TwoFactorInput.h"

#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>
#include <gtest/gtest.h>

using elided_label::truncateTextWithExistingNewlines;
using tavro::test::child;

TEST(ElidedText, FitsWordsIntoTheLinesAndMarksWhatWasCut) {
    const QLabel label;
    const QFontMetrics metrics(label.font());
    const int twoWords = metrics.horizontalAdvance("aaaa bbbb");
    const QString longWord = "supercalifragilistic";
    const int shortLine = metrics.horizontalAdvance("superca");
    // These guards make the table meaningful for the current font: cccc... fits a two-word line
    // but cccc dddd... does not.
    ASSERT_LE(metrics.horizontalAdvance("cccc..."), twoWords);
    ASSERT_GT(metrics.horizontalAdvance("cccc dddd..."), twoWords);

    struct Case {
        const char* what;
        QString text;
        int width;
        int maxLines;
        QString expected;
    };
    // Runs of spaces, tabs and line breaks collapse to one space. With two lines of two words,
    // dddd is dropped and cccc... closes the last line, since cccc dddd... is too wide.
    const Case cases[] = {
        {"one line fits", "alpha  beta\tgamma", metrics.horizontalAdvance("alpha beta gamma"), 3, "alpha beta gamma"},
        {"line breaks are spaces", "a\nb", 1000, 3, "a b"},
        {"empty", "", 1000, 3, ""},
        {"words end exactly on the last line", "aaaa bbbb cccc dddd", twoWords, 2, "aaaa bbbb\ncccc..."},
        {"room for the dots", "aaaa bbbb cc", twoWords, 2, "aaaa bbbb\ncc..."},
        {"more words than lines", "aaaa bbbb cccc dddd eeee", twoWords, 2, "aaaa bbbb\ncccc..."},
        {"over-wide word elided, next word on a new line", longWord + " ok", shortLine, 3,
         metrics.elidedText(longWord, Qt::ElideRight, shortLine) + "\nok"},
    };
    // A word wider than the line is elided on its own line, and the word after it starts the next
    // line instead of being lost.
    for (const Case& c : cases) {
        EXPECT_EQ(truncateTextWithExistingNewlines(c.text, metrics, c.width, c.maxLines), c.expected) << c.what;
    }
}

TEST(ElidedText, LabelGetsTheFittedTextAndTheWholeTextAsToolTip) {
    QLabel label;
    label.resize(120, 60);
    const QString text = "Connection failed: the gateway closed the connection during the handshake";
    elided_label::setTextWithWordWrapAndNewlines(&label, text, 3);
    EXPECT_EQ(label.toolTip(), text);
    // The label is 120 wide but its text matches fitting to 100 pixels; the test pins that width.
    EXPECT_EQ(label.text(), truncateTextWithExistingNewlines(text, QFontMetrics(label.font()), 100, 3));
    EXPECT_TRUE(label.text().endsWith("...")) << label.text().toStdString();

    // Empty text clears the label instead of leaving the previous fitted text.
    elided_label::setTextWithWordWrapAndNewlines(&label, "", 3);
    EXPECT_EQ(label.text(), "");
}

TEST(ElidedLabel, ShowsTheToolTipOnlyWhenThePaintCutTheText) {
    for (const bool longText : {true, false}) {
        ElidedLabel label("", nullptr);
        const QFontMetrics metrics(label.font());
        // One line high and 150 wide: the long sentence cannot fit, the short one can.
        label.resize(150, metrics.lineSpacing());
        const QString text =
            longText ? "Tavro Device VPN connecting. The gateway gw.example.test answers slowly" : "On";
        label.setText(text);
        label.show();
        // grab forces a paint, which is when the label decides whether it cut the text, so
        // isElided is read only afterwards.
        label.grab();
        EXPECT_EQ(label.isElided(), longText);
        // The same flag is also readable as the isElided property.
        EXPECT_EQ(label.property("isElided").toBool(), longText);

        QToolTip::hideText();
        // A tooltip help event inside the label; a tooltip appears only in the elided case and
        // then carries the whole text.
        QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), label.mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(&label, &help);
        EXPECT_EQ(QToolTip::isVisible(), longText) << text.toStdString();
        if (longText) {
            EXPECT_EQ(QToolTip::text(), text);
        }
        QToolTip::hideText();
    }
}

TEST(TwoFactorInput, ConfirmsOnlyACodeAndCentresOverTheAnchor) {
    TwoFactorInput popup(nullptr);
    QSignalSpy confirmed(&popup, &TwoFactorInput::confirmed);
    QWidget anchor;
    anchor.setGeometry(100, 100, 360, 380);
    popup.showForWidget(&anchor, "Enter the code from the SMS");

    auto* code = child<QLineEdit>(popup, "codeEdit");
    auto* confirm = child<QPushButton>(popup, "confirmBtn");
    ASSERT_TRUE(code && confirm);
    // For a 360-wide anchor at x 100 the popup is 348 wide at x 106, and centred vertically: for
    // height h, y = 100 + (380 - h) / 2.
    EXPECT_EQ(popup.width(), 348);
    EXPECT_EQ(popup.x(), 106);
    EXPECT_EQ(popup.y(), 100 + (380 - popup.height()) / 2);
    EXPECT_EQ(child<QLabel>(popup, "label")->text(), "Enter the code from the SMS");
    // A window of its own on the desktop: its title says what it asks for.
    EXPECT_EQ(popup.windowTitle(), "Second factor");

    EXPECT_FALSE(confirm->isEnabled());
    // Return on an empty code is ignored while the confirm button is disabled.
    QTest::keyClick(code, Qt::Key_Return);
    EXPECT_EQ(confirmed.count(), 0);

    QTest::keyClicks(code, "123456");
    EXPECT_TRUE(confirm->isEnabled());
    QTest::keyClick(code, Qt::Key_Return);
    ASSERT_EQ(confirmed.count(), 1);
    EXPECT_EQ(confirmed.at(0).at(0).toString(), "123456");

    // A new request starts from an empty code.
    popup.showForWidget(&anchor, "Again");
    EXPECT_EQ(code->text(), "");
    EXPECT_FALSE(confirm->isEnabled());
}

TEST(EnterCredentials, StartsFromTheProfileAndAcceptsOnEnter) {
    const ProfileInfo profile("ivanov", "gw.example.test", false, "secret", false, false);
    EnterCredentials dialog(&profile, nullptr);
    EXPECT_EQ(dialog.login(), "ivanov");
    EXPECT_EQ(dialog.password(), "secret");
    // open shows the dialog without blocking, so the key can be sent next; Return in the password
    // field accepts it.
    dialog.open();
    QTest::keyClick(child<QLineEdit>(dialog, "passwordEdit"), Qt::Key_Return);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);

    // A null profile gives empty fields.
    EnterCredentials empty(nullptr, nullptr);
    EXPECT_EQ(empty.login(), "");
    EXPECT_EQ(empty.password(), "");
}

// The user types at once into the first field that needs something: the password when the login is known.
TEST(EnterCredentials, TheFirstEmptyFieldHasTheFocus) {
    struct Case {
        const char* login;
        const char* password;
        const char* focused;
    };
    // The password field gets the focus only when the login is filled and the password is empty;
    // otherwise the login field, even when both are filled.
    const Case cases[] = {
        {"", "", "loginEdit"},
        {"ivanov", "", "passwordEdit"},
        {"", "secret", "loginEdit"},
        {"ivanov", "secret", "loginEdit"},
    };
    for (const Case& c : cases) {
        const ProfileInfo profile(c.login, "gw.example.test", false, c.password, false, false);
        EnterCredentials dialog(&profile, nullptr);
        dialog.show();
        // Focus is read only after the window is active.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog)) << c.login;
        ASSERT_NE(QApplication::focusWidget(), nullptr) << c.login;
        EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), c.focused) << c.login << "/" << c.password;
    }
}
