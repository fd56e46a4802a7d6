/*
 * Builds the credentials dialog: Enter in either field or the OK button accepts, and Cancel
 * rejects. The caller reads the login and the password after it closes.
 */
#include "EnterCredentials.h"

#include "ProfileInfo.h"
#include "ui_EnterCredentials.h"

EnterCredentials::EnterCredentials(const ProfileInfo* profile, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui_EnterCredentials>()) {
    m_ui->setupUi(this);
    connect(m_ui->loginEdit, &QLineEdit::returnPressed, this, &QDialog::accept);
    connect(m_ui->passwordEdit, &QLineEdit::returnPressed, this, &QDialog::accept);
    connect(m_ui->okBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_ui->cancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    if (profile != nullptr) {
        // Both stored values are converted from the local 8-bit encoding.
        m_ui->loginEdit->setText(QString::fromLocal8Bit(profile->login));
        m_ui->passwordEdit->setText(QString::fromLocal8Bit(profile->password));
    }
    // The user types into the first field that still needs something.
    if (m_ui->loginEdit->text().isEmpty()) {
        m_ui->loginEdit->setFocus();
    } else if (m_ui->passwordEdit->text().isEmpty()) {
        // With only the login filled, the password field gets the focus; with both filled, neither
        // call runs and the default focus stays.
        m_ui->passwordEdit->setFocus();
    }
}

EnterCredentials::~EnterCredentials() = default;

QString EnterCredentials::login() const {
    return m_ui->loginEdit->text();
}

QString EnterCredentials::password() const {
    return m_ui->passwordEdit->text();
}
