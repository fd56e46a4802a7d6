#pragma once

#include <QWidget>
#include <memory>

class Ui_TwoFactorInput;

// The frameless popup over the main window that asks for the second-factor code. The window hides it.
class TwoFactorInput : public QWidget {
    Q_OBJECT

public:
    explicit TwoFactorInput(QWidget* parent);
    ~TwoFactorInput() override;

    // Clears the code, shows the message and centres the popup over the anchor, 6 pixels in from each side.
    void showForWidget(const QWidget* anchor, const QString& message);

Q_SIGNALS:
    void confirmed(const QString& code);
    void canceled();

public Q_SLOTS:
    // Nothing for an empty code (also the Enter key).
    void onConfirm();
    void onCancel();
    void onCodeChanged(const QString& text);

private:
    std::unique_ptr<Ui_TwoFactorInput> m_ui;
};
