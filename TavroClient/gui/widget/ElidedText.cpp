/*
 * Greedily wraps a text's words into a bounded number of lines, measured with font metrics. When
 * the bound is reached, it trims the last line until an ellipsis fits. The QLabel helper applies
 * this to the label's current font and width.
 */
#include "ElidedText.h"

#include <QLabel>
#include <QRegularExpression>
#include <QStringList>

namespace elided_label {

namespace {
const QString ellipsis = QStringLiteral("...");
// Room the label keeps free beside the text.
constexpr int labelPadding = 20;
} // namespace

QString truncateTextWithExistingNewlines(const QString& text, const QFontMetrics& metrics, int maxWidth, int maxLines) {
    if (text.isEmpty()) {
        return {};
    }
    static const QRegularExpression whiteSpace(QStringLiteral("[\\s\\n]+"));
    const QStringList words = text.split(whiteSpace, Qt::SkipEmptyParts);

    QString result;
    QString currentLine;
    int lineCount = 0;
    for (const QString& word : words) {
        // Words after the last allowed line are dropped.
        if (lineCount >= maxLines) {
            break;
        }
        const QString candidate = currentLine.isEmpty() ? word : currentLine + ' ' + word;
        if (metrics.horizontalAdvance(candidate) <= maxWidth) {
            currentLine = candidate;
        } else if (!currentLine.isEmpty()) {
            result += currentLine;
            ++lineCount;
            if (lineCount < maxLines) {
                result += '\n';
                // Not measured until the next word joins it.
                currentLine = word;
            } else {
                currentLine.clear();
            }
        } else {
            currentLine = metrics.elidedText(word, Qt::ElideRight, maxWidth);
        }
    }
    if (!currentLine.isEmpty() && lineCount < maxLines) {
        result += currentLine;
        ++lineCount;
    }
    // With fewer lines than the limit, the text is returned as it is, with no ellipsis.
    if (lineCount < maxLines) {
        return result;
    }

    if (result.endsWith('\n')) {
        result.chop(1);
    }
    QStringList lines = result.split('\n');
    if (lines.isEmpty()) {
        return {};
    }
    QString& last = lines.last();
    // Counting one unit per character, with width 5 and two lines, "aa bb cc dd" wraps into "aa
    // bb" and "cc dd". "cc dd..." is too wide, so the last word goes and "cc..." ends the text.
    if (metrics.horizontalAdvance(last + ellipsis) > maxWidth) {
        // Cuts at the last space first, then character by character once a single word remains; a
        // line emptied this way just gets the ellipsis.
        while (!last.isEmpty() && metrics.horizontalAdvance(last + ellipsis) > maxWidth) {
            const qsizetype space = last.lastIndexOf(' ');
            if (space >= 0) {
                last.truncate(space);
            } else {
                last.chop(1);
            }
        }
    }
    last += ellipsis;
    return lines.join('\n');
}

void setTextWithWordWrapAndNewlines(QLabel* label, const QString& text, int maxLines) {
    // The tool tip always carries the whole text, even when that text is empty.
    label->setToolTip(text);
    if (text.isEmpty()) {
        label->setText(QString());
        return;
    }
    // The usable width is the label's width less the padding, so a label 300 wide gives 280.
    label->setText(
        truncateTextWithExistingNewlines(text, QFontMetrics(label->font()), label->width() - labelPadding, maxLines));
}

} // namespace elided_label
