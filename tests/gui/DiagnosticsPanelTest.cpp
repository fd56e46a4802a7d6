/*
 * Tests the diagnostics panel: its start button asks a directory chooser for a folder and emits
 * diagnosticsStarted only when one is given, then follows progress and the final result from
 * messages passed to onMessageForUi; cancel returns to the previous page only when the panel is
 * the page shown. The Panel fixture injects a chooser that checks its parent and caption and
 * returns a preset directory, and exposes the named child widgets. The last test keeps the
 * standard dialog and answers it through the modal driver.
 */
#include "gui/widget/DiagnosticsPanel.h"
#include "GuiFixtures.h"
#include "ModalDriver.h"

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using tavro::test::child;

namespace {

// panel is declared before directory and so built first; the lambda captures this and reads
// directory only when called, after construction is complete.
struct Panel {
    explicit Panel(QString answer)
        : panel(nullptr,
                [this](QWidget* parent, const QString& caption) {
                    EXPECT_EQ(parent, &panel);
                    EXPECT_EQ(caption, "Select diagnostics output path");
                    return directory;
                }),
          directory(std::move(answer)) {}

    QLabel* status() { return child<QLabel>(panel, "statusLabel"); }
    QProgressBar* progress() { return child<QProgressBar>(panel, "progressBar"); }
    QPushButton* start() { return child<QPushButton>(panel, "startDiagnosticsBtn"); }

    DiagnosticsPanel panel;
    QString directory;
};

} // namespace

TEST(DiagnosticsPanel, StartsOnlyWithADirectoryAndFollowsTheCollection) {
    // An empty answer stands for a cancelled chooser: nothing starts and the panel stays idle.
    Panel cancelled("");
    QSignalSpy none(&cancelled.panel, &DiagnosticsPanel::diagnosticsStarted);
    cancelled.start()->click();
    EXPECT_EQ(none.count(), 0);
    EXPECT_TRUE(cancelled.status()->isHidden());
    EXPECT_TRUE(cancelled.start()->isEnabled());

    Panel page("/tmp/x");
    QSignalSpy started(&page.panel, &DiagnosticsPanel::diagnosticsStarted);
    page.start()->click();
    ASSERT_EQ(started.count(), 1);
    EXPECT_EQ(started.at(0).at(0).toString(), "/tmp/x");
    EXPECT_FALSE(page.status()->isHidden());
    EXPECT_EQ(page.status()->text(), "Diagnostics collecting...");
    EXPECT_FALSE(page.progress()->isHidden());
    EXPECT_FALSE(page.start()->isEnabled());

    // Type 33 carries progress; sending it twice shows a repeat leaves the bar at 2 of 5 rather
    // than adding up.
    const QJsonObject progress{{"message_type", 33}, {"step", 0}, {"current_task", 2}, {"total_tasks", 5}};
    page.panel.onMessageForUi(progress);
    page.panel.onMessageForUi(progress);
    EXPECT_EQ(page.progress()->maximum(), 5);
    EXPECT_EQ(page.progress()->value(), 2);

    // 32.5 does not equal 32, so this is not taken as a result and the status text stays.
    page.panel.onMessageForUi({{"message_type", 32.5}, {"code", 0}, {"message", "ignored"}});
    EXPECT_EQ(page.status()->text(), "Diagnostics collecting...");

    struct Case {
        QJsonObject response;
        QString shown;
    };
    // Results show the message, then on a new line the output path, or Code n when there is no
    // path; a missing code with a path is shown like success, and markup stays literal because the
    // label is plain text.
    const Case cases[] = {
        {{{"message_type", 32}, {"code", 0}, {"message", "msg"}, {"output_path", "/tmp/x"}}, "msg\n/tmp/x"},
        {{{"message_type", 32}, {"code", 2}, {"message", "msg"}}, "msg\nCode 2"},
        {{{"message_type", 32}, {"message", "<b>msg</b>"}, {"output_path", "/tmp/y"}}, "<b>msg</b>\n/tmp/y"},
    };
    for (const Case& c : cases) {
        // Each case starts from the collecting look, so the result itself must re-enable the
        // button and hide the bar.
        page.start()->setEnabled(false);
        page.progress()->show();
        page.panel.onMessageForUi(c.response);
        EXPECT_EQ(page.status()->text(), c.shown);
        EXPECT_EQ(page.status()->textFormat(), Qt::PlainText);
        EXPECT_TRUE(page.progress()->isHidden());
        EXPECT_TRUE(page.start()->isEnabled());
    }
}

TEST(DiagnosticsPanel, CancelLeavesOnlyItsOwnPage) {
    QStackedWidget pages;
    auto* other = new QWidget;
    Panel page("/tmp/x");
    pages.addWidget(other);
    pages.addWidget(&page.panel);
    QObject::connect(&page.panel, &DiagnosticsPanel::backBtnClicked, &pages, [&] { pages.setCurrentWidget(other); });
    QSignalSpy back(&page.panel, &DiagnosticsPanel::backBtnClicked);

    page.start()->click();
    pages.setCurrentWidget(other);
    // Another page is current, so cancel only clears status and progress and emits no back signal.
    page.panel.cancelDiagnostics();
    EXPECT_EQ(back.count(), 0);
    EXPECT_EQ(pages.currentWidget(), other);
    EXPECT_TRUE(page.status()->isHidden());
    EXPECT_TRUE(page.progress()->isHidden());

    pages.setCurrentWidget(&page.panel);
    // Now the panel is current, so cancel emits back and the connected slot switches to the other
    // page.
    page.panel.cancelDiagnostics();
    EXPECT_EQ(back.count(), 1);
    EXPECT_EQ(pages.currentWidget(), other);

    page.start()->setEnabled(false);
    page.panel.allowDiagnostics();
    EXPECT_TRUE(page.start()->isEnabled());
    pages.removeWidget(&page.panel);
}

TEST(DiagnosticsPanel, TheStandardDirectoryDialogAnswers) {
    QTemporaryDir target;
    ASSERT_TRUE(target.isValid());
    DiagnosticsPanel panel(nullptr);
    QSignalSpy started(&panel, &DiagnosticsPanel::diagnosticsStarted);
    QString caption;
    // When the standard dialog opens, its title is kept, the temporary folder is typed into the
    // name field and Return accepts it.
    tavro::test::whenModalOpens([&](QWidget& modal) {
        auto& dialog = dynamic_cast<QFileDialog&>(modal);
        caption = dialog.windowTitle();
        auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        name->setText(target.path());
        QTest::keyClick(name, Qt::Key_Return);
    });
    // The dialog opens from this click; caption and emitted path are checked once it returns.
    child<QPushButton>(panel, "startDiagnosticsBtn")->click();
    EXPECT_EQ(caption, "Select diagnostics output path");
    ASSERT_EQ(started.count(), 1);
    EXPECT_EQ(started.at(0).at(0).toString(), target.path());
}
