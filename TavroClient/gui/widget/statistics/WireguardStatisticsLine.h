#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

// How a statistics row shows its value; any other value shows the raw value.
enum StatisticValueType : int {
    // A byte count: number and IEC unit.
    DataSize = 0,
    // Whole seconds as hours:minutes:seconds.
    Duration = 1,
    // Seconds since the epoch in local time; an invalid value shows nothing.
    DateTime = 2,
    // A share 0..1 as a percentage with two decimals.
    Percentage = 3,
};

// One row of the tunnel statistics table.
class WireguardStatisticsLine : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString statHeader READ statHeader WRITE setStatHeader NOTIFY statHeaderChanged)
    Q_PROPERTY(QVariant statValue READ statValue WRITE setStatValue NOTIFY statValueChanged)
    Q_PROPERTY(QString statUnits READ statUnits)
    Q_PROPERTY(int statType READ statTypeValue)

public:
    WireguardStatisticsLine(StatisticValueType type, QObject* parent);

    StatisticValueType statType() const { return m_statType; }
    const QString& statHeader() const { return m_statHeader; }
    const QVariant& statValue() const { return m_statValue; }
    const QString& statUnits() const { return m_statUnits; }

    void setStatHeader(const QString& header);
    void setStatUnits(const QString& units);
    // Stores the value and, for a data-size or percentage row, derives its unit.
    void setStatValue(const QVariant& value);

    // The value as the table's value column shows it.
    QVariant getDisplayStatValue() const;

Q_SIGNALS:
    void statHeaderChanged();
    void statValueChanged();

private:
    int statTypeValue() const { return m_statType; }

    const StatisticValueType m_statType;
    QString m_statHeader;
    QVariant m_statValue;
    QString m_statUnits;
};
