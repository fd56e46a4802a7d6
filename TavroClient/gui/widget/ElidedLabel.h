#pragma once

#include <QFrame>
#include <QString>
#include <string_view>

// A label that draws as many word-wrapped lines as its height holds and elides the last one; when it had to cut,
// hovering shows the whole text as a tool tip.
class ElidedLabel : public QFrame {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)
    Q_PROPERTY(bool isElided READ isElided)

public:
    // The text in the local 8-bit code page.
    ElidedLabel(std::string_view text, QWidget* parent);

    void setText(const QString& text);
    const QString& text() const { return m_text; }
    // Whether the last paint cut the text.
    bool isElided() const { return m_elided; }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_elided = false;
    QString m_text;
};
