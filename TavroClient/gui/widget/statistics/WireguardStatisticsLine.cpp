/*
 * Holds one statistic's header, raw value and unit, and turns the raw value into display text
 * according to its StatisticValueType, using the system locale read once for all lines.
 */
#include "WireguardStatisticsLine.h"

#include <QDateTime>
#include <QLocale>
#include <QStringList>

namespace {

// Read once: one statistics message and one tick arrive every second.
const QLocale& systemLocale() {
    static const QLocale locale = QLocale::system();
    return locale;
}

// "1.50 KiB" as ("1.50", "KiB"): number first, unit second.
QStringList formattedDataSize(qint64 bytes) {
    // Two decimals in IEC units; the text is split at spaces, so a result with no space yields a
    // single piece and the caller sets no unit.
    return systemLocale().formattedDataSize(bytes, 2, QLocale::DataSizeIecFormat).split(' ');
}

QString twoDigits(qint64 value) {
    return QString("%1").arg(value, 2, 10, QChar('0'));
}

} // namespace

WireguardStatisticsLine::WireguardStatisticsLine(StatisticValueType type, QObject* parent)
    : QObject(parent), m_statType(type) {
    // Starting at 0 gives data-size and percentage rows their unit before any real value arrives.
    setStatValue(0);
}

void WireguardStatisticsLine::setStatHeader(const QString& header) {
    m_statHeader = header;
    Q_EMIT statHeaderChanged();
}

void WireguardStatisticsLine::setStatUnits(const QString& units) {
    m_statUnits = units;
}

void WireguardStatisticsLine::setStatValue(const QVariant& value) {
    m_statValue = value;
    if (m_statType == DataSize) {
        const QStringList pieces = formattedDataSize(value.toLongLong());
        m_statUnits = pieces.size() > 1 ? pieces.at(1) : QString();
    } else if (m_statType == Percentage) {
        m_statUnits = QStringLiteral("%");
    }
    Q_EMIT statValueChanged();
}

QVariant WireguardStatisticsLine::getDisplayStatValue() const {
    switch (m_statType) {
    case DataSize:
        return formattedDataSize(static_cast<qint64>(m_statValue.toULongLong())).at(0);
    case Duration: {
        const qint64 seconds = m_statValue.toLongLong();
        return QString("%1:%2:%3")
            .arg(twoDigits(seconds / 3600), twoDigits(seconds % 3600 / 60), twoDigits(seconds % 60));
    }
    case DateTime:
        if (!m_statValue.isValid()) {
            return QString();
        }
        return systemLocale().toString(QDateTime::fromSecsSinceEpoch(m_statValue.toLongLong()).toLocalTime(),
                                       QLocale::NarrowFormat);
    case Percentage:
        // Example: 0.125 becomes 12.50, with the decimal separator of the system locale; the %
        // sign sits in the unit column.
        return systemLocale().toString(m_statValue.toDouble() * 100, 'f', 2);
    }
    return m_statValue;
}
