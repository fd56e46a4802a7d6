#pragma once

#include <QFontMetrics>
#include <QString>

class QLabel;

// Fitting a status text into a label of fixed width and a limited number of lines.
namespace elided_label {

// The words of the text (line breaks count as spaces) wrapped greedily into at most maxLines lines of maxWidth;
// when the limit is reached the last line ends in "...". A word wider than a line is elided on its own line.
QString truncateTextWithExistingNewlines(const QString& text, const QFontMetrics& metrics, int maxWidth, int maxLines);

// Shows the fitted text, with the whole text as the label's tool tip.
void setTextWithWordWrapAndNewlines(QLabel* label, const QString& text, int maxLines);

} // namespace elided_label
