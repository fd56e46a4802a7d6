/*
 * Paints wrapped text line by line down to the frame's height and records whether the last drawn
 * line cut text off. Tool-tip events use that flag to decide whether to show the full text or
 * suppress it.
 */
#include "ElidedLabel.h"

#include <QCursor>
#include <QHelpEvent>
#include <QPainter>
#include <QTextLayout>
#include <QToolTip>

ElidedLabel::ElidedLabel(std::string_view text, QWidget* parent)
    : QFrame(parent), m_text(QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()))) {}

void ElidedLabel::setText(const QString& text) {
    m_text = text;
    update();
}

void ElidedLabel::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);

    QPainter painter(this);
    const QFontMetrics metrics = painter.fontMetrics();
    const int lineSpacing = metrics.lineSpacing();
    m_elided = false;

    QTextLayout layout(m_text, painter.font());
    layout.beginLayout();
    int y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width());
        // A line is drawn plainly only if another line still fits beneath it. With height 50 and
        // spacing 20, the first line is drawn plainly and the second, at y 20, takes the elided
        // rest.
        if (height() < y + 2 * lineSpacing) {
            // The last line that fits takes the rest of the text, elided.
            const QString rest = m_text.mid(line.textStart());
            painter.drawText(QPoint(0, y + metrics.ascent()), metrics.elidedText(rest, Qt::ElideRight, width()));
            // True only when text remains after the line just measured, so a short text that fits
            // is not marked as cut.
            m_elided = layout.createLine().isValid();
            break;
        }
        line.draw(&painter, QPoint(0, y));
        y += lineSpacing;
    }
    layout.endLayout();
    setToolTip(m_text);
}

bool ElidedLabel::event(QEvent* event) {
    // Returning true for tool-tip events keeps the default handling from showing the tool tip set
    // in paintEvent even when nothing was cut.
    if (event->type() != QEvent::ToolTip && event->type() != QEvent::ToolTipChange) {
        return QFrame::event(event);
    }
    QPoint cursor = QCursor::pos();
    bool mouseOver = underMouse();
    if (event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        cursor = help->globalPos();
        mouseOver = rect().contains(help->pos());
    }
    if (m_elided && mouseOver) {
        QToolTip::showText(cursor, m_text, this);
    } else {
        QToolTip::hideText();
        event->ignore();
    }
    return true;
}
