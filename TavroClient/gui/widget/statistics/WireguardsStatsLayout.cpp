/*
 * Sets up a borderless, headerless, non-selectable table view over its own statistics model, and
 * ties showing and hiding the view to starting and stopping the model's session clock.
 */
#include "WireguardsStatsLayout.h"

#include <QHeaderView>
#include <QVBoxLayout>

namespace {
constexpr int viewFontPointSize = 8;
constexpr int headerColumnWidth = 100;
constexpr int rowHeight = 10;
constexpr int sideRoom = 36;
} // namespace

WireguardsStatsLayout::WireguardsStatsLayout(QObject* parent) : QObject(parent), m_view(nullptr), m_model(nullptr) {
    QFont font = m_view.font();
    font.setPointSize(viewFontPointSize);
    m_view.setFont(font);
    m_view.setModel(&m_model);
    m_view.setGridStyle(Qt::NoPen);
    m_view.setFrameStyle(QFrame::NoFrame | QFrame::Plain);
    m_view.setFocusPolicy(Qt::NoFocus);
    m_view.setSelectionMode(QAbstractItemView::NoSelection);
    QHeaderView* columns = m_view.horizontalHeader();
    columns->setSectionResizeMode(0, QHeaderView::Fixed);
    m_view.setColumnWidth(0, headerColumnWidth);
    columns->setSectionResizeMode(1, QHeaderView::Stretch);
    columns->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    m_view.setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The model's constructor has already added its rows, so each one gets its height here.
    for (int row = 0; row < m_model.rowCount(); ++row) {
        m_view.setRowHeight(row, rowHeight);
    }
    columns->hide();
    m_view.verticalHeader()->hide();
    m_view.setSpan(WireguardStatisticModel::TitleRow, 0, 1, 3);
    // The session and handshake rows never get a unit, so their value cell also takes the unit
    // column.
    m_view.setSpan(WireguardStatisticModel::SessionRow, 1, 1, 2);
    m_view.setSpan(WireguardStatisticModel::HandshakeRow, 1, 1, 2);
}

void WireguardsStatsLayout::addToLayout(QVBoxLayout* layout) {
    layout->addWidget(&m_view, 0, Qt::AlignHCenter);
    // The width is read once here; a later resize of the parent widget does not change it.
    m_view.setFixedWidth(layout->parentWidget()->width() - sideRoom);
    hide();
}

void WireguardsStatsLayout::hide() {
    m_view.hide();
    // The timer is shared, so hiding any statistics view stops the session clock of every model.
    m_model.stopSessionTimer();
}

void WireguardsStatsLayout::show() {
    m_view.show();
    m_model.startSessionTimer();
}
