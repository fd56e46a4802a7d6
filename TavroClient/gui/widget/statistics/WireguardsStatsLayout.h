#pragma once

#include "WireguardStatisticModel.h"

#include <QObject>
#include <QTableView>

class QVBoxLayout;

// The statistics table of the authorization page: a view and its model. The view becomes a child widget of the
// page once added to the page's layout, so this holder must be destroyed before the page's children are.
class WireguardsStatsLayout : public QObject {
    Q_OBJECT

public:
    explicit WireguardsStatsLayout(QObject* parent);

    // Adds the view, hidden, fitted to the layout's widget less 36 pixels.
    void addToLayout(QVBoxLayout* layout);
    WireguardStatisticModel& model() { return m_model; }
    QTableView& view() { return m_view; }

public Q_SLOTS:
    void hide();
    // Shows the table and restarts the session clock at zero.
    void show();

private:
    QTableView m_view;
    WireguardStatisticModel m_model;
};
