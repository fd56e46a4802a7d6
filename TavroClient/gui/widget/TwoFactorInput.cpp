/*
 * A frameless, application-modal popup that collects a second-factor code. showForWidget clears
 * the popup and lays it over an anchor widget. The confirm button, the Enter key and the cancel
 * button reach the owner only through the confirmed and canceled signals.
 */
#include "TwoFactorInput.h"

#include "ui_TwoFactorInput.h"

#include <QLayout>

namespace {
// The popup's margin to the anchor's left and right edges.
constexpr int sideMargin = 6;
} // namespace

TwoFactorInput::TwoFactorInput(QWidget* parent) : QWidget(parent), m_ui(std::make_unique<Ui_TwoFactorInput>()) {
    m_ui->setupUi(this);
    // With the Dialog flag the widget becomes its own top-level window even though it has a
    // parent, and the application-wide modality blocks input to every other window while it is
    // shown.
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setWindowModality(Qt::ApplicationModal);
    connect(m_ui->confirmBtn, &QPushButton::clicked, this, &TwoFactorInput::onConfirm);
    connect(m_ui->codeEdit, &QLineEdit::returnPressed, this, &TwoFactorInput::onConfirm);
    connect(m_ui->cancelBtn, &QPushButton::clicked, this, &TwoFactorInput::onCancel);
    connect(m_ui->codeEdit, &QLineEdit::textChanged, this, &TwoFactorInput::onCodeChanged);
}

TwoFactorInput::~TwoFactorInput() = default;

void TwoFactorInput::onCodeChanged(const QString& text) {
    // Keeps Confirm disabled while the field is empty. onConfirm checks again because
    // returnPressed does not go through the button.
    m_ui->confirmBtn->setEnabled(!text.isEmpty());
}

void TwoFactorInput::onConfirm() {
    const QString code = m_ui->codeEdit->text();
    if (!code.isEmpty()) {
        Q_EMIT confirmed(code);
    }
}

void TwoFactorInput::onCancel() {
    Q_EMIT canceled();
}

void TwoFactorInput::showForWidget(const QWidget* anchor, const QString& message) {
    m_ui->codeEdit->clear();
    m_ui->confirmBtn->setEnabled(false);
    m_ui->label->setText(message);

    // For example, an anchor 300 pixels wide gives a popup 288 pixels wide.
    const int width = anchor->width() - 2 * sideMargin;
    setFixedWidth(width);
    const int spacing = anchor->layout() != nullptr ? anchor->layout()->spacing() : 0;
    // Sizes the label for the wrapped message before adjustSize, so that a long text grows the
    // popup instead of being clipped.
    m_ui->label->setMinimumHeight(m_ui->label->heightForWidth(width - 2 * spacing));
    adjustSize();
    // Centres the popup vertically: with an anchor 200 pixels high and a popup 80 pixels high, the
    // popup's top sits 60 pixels below the anchor's top.
    move(anchor->x() + sideMargin, anchor->y() + (anchor->height() - height()) / 2);
    show();
    m_ui->codeEdit->setFocus();
}
