/*
 * Builds a six-row, three-column table of tunnel statistics from one WireguardStatisticsLine per
 * row, each created with the type from rowSpecs and a translated header. A line's statValueChanged
 * becomes dataChanged for its value and unit cells. The Session row is driven by one process-wide
 * timer and the file-level sessionStart: startSessionTimer records the start and starts the timer,
 * each tick writes the elapsed seconds into the Session row, and stopSessionTimer halts the timer
 * and zeroes the row.
 */
#include "WireguardStatisticModel.h"

#include "Exception.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFont>
#include <QPointer>
#include <QTimer>
#include <array>

namespace {

struct RowSpec {
    const char* header;
    StatisticValueType type;
};

// The loss estimate is a share 0..1: shown as a percentage, not as a byte count.
constexpr std::array<RowSpec, 6> rowSpecs = {{
    {QT_TRANSLATE_NOOP("WireguardStatisticModel", "Wireguard Statistics"), DataSize},
    {QT_TRANSLATE_NOOP("WireguardStatisticModel", "Sent"), DataSize},
    {QT_TRANSLATE_NOOP("WireguardStatisticModel", "Received"), DataSize},
    {QT_TRANSLATE_NOOP("WireguardStatisticModel", "Dropped"), Percentage},
    {QT_TRANSLATE_NOOP("WireguardStatisticModel", "Session"), Duration},
    {QT_TRANSLATE_NOOP("WireguardStatisticModel", "Handshake"), DateTime},
}};

constexpr int columns = 3;
constexpr int fontPointSize = 9;

// Seconds since the epoch when the session started; 0 while stopped. Shared like the timer.
qint64 sessionStart = 0;

// Translated once, the first time a model is built, and kept for the process's life.
const QStringList& rowHeaders() {
    // Built from rowSpecs in order, so entry i of the list is the header of row i.
    static const QStringList headers = [] {
        QStringList texts;
        for (const RowSpec& spec : rowSpecs) {
            texts << QCoreApplication::translate("WireguardStatisticModel", spec.header);
        }
        return texts;
    }();
    return headers;
}

} // namespace

QTimer* WireguardStatisticModel::sessionTimer() {
    // The QPointer turns null if the application deletes the timer, so a later call makes a new
    // one instead of returning a dangling pointer.
    static QPointer<QTimer> timer;
    if (timer.isNull()) {
        timer = new QTimer(QCoreApplication::instance());
        timer->setInterval(sessionTickMs);
    }
    return timer.data();
}

WireguardStatisticModel::WireguardStatisticModel(QObject* parent) : QAbstractTableModel(parent) {
    QTimer* timer = sessionTimer();
    timer->setInterval(sessionTickMs);
    // Every model connects to the same timer, so one tick updates every model's Session row, all
    // measured from the one sessionStart.
    connect(timer, &QTimer::timeout, this, &WireguardStatisticModel::onSessionTick);
    const QStringList& headers = rowHeaders();
    for (std::size_t row = 0; row < rowSpecs.size(); ++row) {
        WireguardStatisticsLine* line = appendRow(rowSpecs[row].type);
        line->setStatHeader(headers.at(static_cast<qsizetype>(row)));
        // The row is captured by value; both the value and the unit cell (columns 1 and 2) are
        // reported, since setStatValue can derive a new unit along with the value.
        connect(line, &WireguardStatisticsLine::statValueChanged, this, [this, row] {
            const int r = static_cast<int>(row);
            Q_EMIT dataChanged(index(r, 1), index(r, 2));
        });
    }
}

int WireguardStatisticModel::rowCount(const QModelIndex& /*parent*/) const {
    return static_cast<int>(m_lines.size());
}

int WireguardStatisticModel::columnCount(const QModelIndex& /*parent*/) const {
    return columns;
}

QVariant WireguardStatisticModel::data(const QModelIndex& index, int role) const {
    const WireguardStatisticsLine* line = getRow(index.row());
    if (line == nullptr) {
        return {};
    }
    switch (role) {
    case Qt::FontRole: {
        QFont font;
        font.setPointSize(fontPointSize);
        // Only the title row is bold, and only it is centred below; the layout's view spans it
        // over all three columns.
        font.setBold(index.row() == TitleRow);
        return font;
    }
    case Qt::TextAlignmentRole:
        return index.row() == TitleRow ? int(Qt::AlignHCenter) : int(Qt::AlignLeft);
    case Qt::DisplayRole:
        switch (index.column()) {
        case 0:
            return line->statHeader();
        case 1:
            return line->getDisplayStatValue();
        case 2:
            return line->statUnits();
        default:
            throw tavro::Exception("Invalid column index");
        }
    default:
        return {};
    }
}

WireguardStatisticsLine* WireguardStatisticModel::getRow(int row) const {
    return row >= 0 && row < m_lines.size() ? m_lines.at(row) : nullptr;
}

WireguardStatisticsLine* WireguardStatisticModel::appendRow(StatisticValueType type) {
    const int row = static_cast<int>(m_lines.size());
    beginInsertRows(QModelIndex(), row, row);
    auto* line = new WireguardStatisticsLine(type, this);
    m_lines.append(line);
    endInsertRows();
    return line;
}

void WireguardStatisticModel::startSessionTimer() {
    // Because sessionStart is shared, starting from any model restarts the clock that every model
    // shows.
    sessionStart = QDateTime::currentSecsSinceEpoch();
    m_lines.at(SessionRow)->setStatValue(0);
    sessionTimer()->start();
}

void WireguardStatisticModel::stopSessionTimer() {
    // Stopping here stops the shared timer for all models, not just this one.
    sessionTimer()->stop();
    sessionStart = 0;
    m_lines.at(SessionRow)->setStatValue(0);
}

void WireguardStatisticModel::onSessionTick() {
    // Example: started at 1000 and ticked at 1065, the row holds 65, which its line shows as
    // 00:01:05.
    m_lines.at(SessionRow)->setStatValue(static_cast<qint64>(QDateTime::currentSecsSinceEpoch() - sessionStart));
}
