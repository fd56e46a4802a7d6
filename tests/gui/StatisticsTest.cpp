/*
 * Tests the WireGuard statistics table model and the layout that shows it. The first test sets
 * values on single rows through getRow(...)->setStatValue. It then checks the formatted value in
 * column 1, the unit in column 2, the one dataChanged signal spanning those two cells, and the
 * title row's font and alignment. The second test adds the stats view to a widget's layout and
 * checks that each show() starts the session duration at 00:00:00, that it advances while shown,
 * and that hide() returns it to zero.
 */
#include "GuiFixtures.h"
#include "gui/widget/statistics/WireguardStatisticModel.h"
#include "gui/widget/statistics/WireguardsStatsLayout.h"

#include <QDateTime>
#include <QLocale>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

QString cell(const WireguardStatisticModel& model, int row, int column) {
    return model.data(model.index(row, column), Qt::DisplayRole).toString();
}

} // namespace

// Runs under LC_ALL=C.UTF-8 (see CMakeLists.txt): the point is the decimal separator.
TEST(Statistics, RowsShowSizesPercentagesDurationsAndTimes) {
    // Values are formatted with the system locale, so a comma decimal point would break "1.50";
    // the assert stops here instead.
    ASSERT_EQ(QLocale::system().decimalPoint(), ".");
    WireguardStatisticModel model(nullptr);
    // Six rows with the title at row 0; getRow returns nullptr for indices outside 0..5, as the
    // next two checks show.
    ASSERT_EQ(model.rowCount(), 6);
    ASSERT_EQ(model.columnCount(), 3);
    EXPECT_EQ(model.getRow(6), nullptr);
    EXPECT_EQ(model.getRow(-1), nullptr);
    EXPECT_EQ(cell(model, 0, 0), "Wireguard Statistics");

    struct Case {
        int row;
        QVariant value;
        QString shown;
        QString unit;
    };
    // Worked values: 1536 bytes is 1.5 KiB, shown with two decimals; 5<<30 bytes is 5 GiB; a
    // dropped ratio of 0.25 is shown as 25.00 %. A session of 10925 s is 3 h 2 min 5 s, and hours
    // do not wrap at 24, so 360000 s shows 100:00:00. An empty QVariant blanks both cells.
    const Case cases[] = {
        {WireguardStatisticModel::SentRow, 1536, "1.50", "KiB"},
        {WireguardStatisticModel::ReceivedRow, 0, "0", "bytes"},
        {WireguardStatisticModel::ReceivedRow, qulonglong(5) << 30, "5.00", "GiB"},
        {WireguardStatisticModel::DroppedRow, 0.25f, "25.00", "%"},
        {WireguardStatisticModel::DroppedRow, 0.0, "0.00", "%"},
        {WireguardStatisticModel::HandshakeRow, QVariant(), "", ""},
        {WireguardStatisticModel::SessionRow, 10925, "03:02:05", ""},
        {WireguardStatisticModel::SessionRow, 360000, "100:00:00", ""},
    };
    for (const Case& c : cases) {
        // A fresh spy for each case, so a count of 1 means this one setStatValue emitted exactly
        // one dataChanged, covering (row,1) to (row,2).
        QSignalSpy changed(&model, &WireguardStatisticModel::dataChanged);
        model.getRow(c.row)->setStatValue(c.value);
        EXPECT_EQ(cell(model, c.row, 1), c.shown) << c.row << " " << c.value.toString().toStdString();
        EXPECT_EQ(cell(model, c.row, 2), c.unit) << c.row;
        ASSERT_EQ(changed.count(), 1);
        EXPECT_EQ(changed.at(0).at(0).toModelIndex(), model.index(c.row, 1));
        EXPECT_EQ(changed.at(0).at(1).toModelIndex(), model.index(c.row, 2));
    }

    // Seven seconds in the past; the expected text is built with the same locale and NarrowFormat,
    // so the check does not depend on the date format.
    const qint64 handshake = QDateTime::currentSecsSinceEpoch() - 7;
    model.getRow(WireguardStatisticModel::HandshakeRow)->setStatValue(handshake);
    EXPECT_EQ(cell(model, WireguardStatisticModel::HandshakeRow, 1),
              QLocale::system().toString(QDateTime::fromSecsSinceEpoch(handshake), QLocale::NarrowFormat));

    // Only the title cell at (0,0) is bold and horizontally centred.
    EXPECT_TRUE(model.data(model.index(0, 0), Qt::FontRole).value<QFont>().bold());
    EXPECT_FALSE(model.data(model.index(1, 0), Qt::FontRole).value<QFont>().bold());
    EXPECT_EQ(model.data(model.index(0, 0), Qt::TextAlignmentRole).toInt(), int(Qt::AlignHCenter));
}

TEST(Statistics, ShowRestartsTheSessionClockAtZero) {
    QWidget page;
    page.resize(360, 380);
    auto* layout = new QVBoxLayout(&page);
    WireguardsStatsLayout stats(nullptr);
    stats.addToLayout(layout);
    // After addToLayout the view has width 324 and stays hidden until show().
    EXPECT_EQ(stats.view().width(), 324);
    EXPECT_TRUE(stats.view().isHidden());

    WireguardStatisticModel& model = stats.model();
    // Reads the cell on every call, so each check sees the current text.
    const auto session = [&] { return cell(model, WireguardStatisticModel::SessionRow, 1); };
    stats.show();
    EXPECT_FALSE(stats.view().isHidden());
    EXPECT_EQ(session(), "00:00:00");
    // The real one-second clock.
    EXPECT_TRUE(QTest::qWaitFor([&] { return session() != "00:00:00"; }, tavro::test::eventLimitMs));

    // hide() returns the shown session to zero, and the second show() starts again from zero
    // instead of the time already elapsed.
    stats.hide();
    EXPECT_EQ(session(), "00:00:00");
    EXPECT_TRUE(stats.view().isHidden());
    stats.show();
    EXPECT_EQ(session(), "00:00:00");
    stats.hide();
}
