#pragma once

#include "WireguardStatisticsLine.h"

#include <QAbstractTableModel>
#include <QList>

class QTimer;

// The tunnel statistics table: a title row, sent, received, dropped, the session clock and the last handshake;
// columns header, value and unit. The session clock is one per process, shared by every model.
class WireguardStatisticModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Row { TitleRow = 0, SentRow = 1, ReceivedRow = 2, DroppedRow = 3, SessionRow = 4, HandshakeRow = 5 };

    explicit WireguardStatisticModel(QObject* parent);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    // Throws tavro::Exception "Invalid column index" for a display request outside columns 0-2.
    QVariant data(const QModelIndex& index, int role) const override;

    // Null for a negative row or one past the end.
    WireguardStatisticsLine* getRow(int row) const;
    WireguardStatisticsLine* appendRow(StatisticValueType type);

    // Restarts the session at zero and ticks every second.
    void startSessionTimer();
    void stopSessionTimer();

    static constexpr int sessionTickMs = 1000;

private:
    void onSessionTick();
    // Created on first use with the application as parent, so it never outlives the event loop's owner.
    static QTimer* sessionTimer();

    QList<WireguardStatisticsLine*> m_lines;
};
