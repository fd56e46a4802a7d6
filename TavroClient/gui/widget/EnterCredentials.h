#pragma once

#include <QDialog>
#include <memory>

class Ui_EnterCredentials;
class ProfileInfo;

// Asks for a login and a password when a password profile holds no stored credentials.
class EnterCredentials : public QDialog {
    Q_OBJECT

public:
    // Prefilled from the profile when one is given.
    EnterCredentials(const ProfileInfo* profile, QWidget* parent);
    ~EnterCredentials() override;

    QString login() const;
    QString password() const;

private:
    std::unique_ptr<Ui_EnterCredentials> m_ui;
};
