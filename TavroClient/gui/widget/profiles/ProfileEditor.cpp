/*
 * Edits one password profile or SSO profile in place. startEditing fills the fields and, according
 * to the profile's dynamic type, binds Save to onSavePasswordProfile or onSaveSSOProfile. Both
 * copy the fields back into the profile and emit completed; Cancel emits canceled and writes
 * nothing. applyGuiOptions stores a copy of the options that denySavePassword reads, so it must
 * run before startEditing for the password setup to be skipped when saving passwords is denied.
 */
#include "ProfileEditor.h"

#include "CustomConfig/GuiClientOptions.h"
#include "Logger.h"
#include "ProfileInfo.h"
#include "SSOProfileInfo.h"
#include "StringHelper.h"
#include "ui_ProfileEditor.h"

TAVRO_UNIT_LOGGER(logger);

namespace {

// Decodes with the local 8-bit code page, the same encoding the profile strings are shown with
// elsewhere on these pages.
QString fromLocal8Bit(const std::string& text) {
    return QString::fromLocal8Bit(text);
}

} // namespace

ProfileEditor::ProfileEditor(ProfileInfoBase* profile, QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui_ProfileEditor>()), m_profile(profile) {
    m_ui->setupUi(this);
    // For administrator profiles the name, host and domain are locked; the login, password and
    // check boxes stay editable.
    if (m_profile->origin == ProfileInfoBase::originAdministrator) {
        m_ui->nameEdit->setReadOnly(true);
        m_ui->hostEdit->setReadOnly(true);
        m_ui->domainEdit->setReadOnly(true);
    }
    connect(m_ui->cancelBtn, &QPushButton::clicked, this, &ProfileEditor::canceled);
    connect(m_ui->nameEdit, &QLineEdit::textChanged, this, &ProfileEditor::onNameEditTextChanged);
}

ProfileEditor::~ProfileEditor() = default;

bool ProfileEditor::denySavePassword() const {
    // False until applyGuiOptions has stored options.
    return m_options && m_options->isDenySaveProfilePassword();
}

void ProfileEditor::applyGuiOptions(const CustomConfig::GuiClientOptions& options) {
    // Keeps its own copy, so later checks do not depend on the lifetime of the caller's object.
    m_options = std::make_unique<CustomConfig::GuiClientOptions>(options);
    const bool allowed = !denySavePassword();
    m_ui->passwordEdit->setVisible(allowed);
    m_ui->keepPasswordCbx->setVisible(allowed);
    m_ui->autoConnectCbx->setVisible(allowed);
}

void ProfileEditor::startEditing() {
    m_ui->nameEdit->setText(fromLocal8Bit(m_profile->name()));
    m_ui->loginEdit->setText(fromLocal8Bit(m_profile->login));
    m_ui->hostEdit->setText(fromLocal8Bit(m_profile->host));
    m_ui->autoConnectCbx->setChecked(m_profile->autoConnect);
    // Called directly because setText emits textChanged only when the text actually changes. An
    // empty name would otherwise leave Save and the border in their default state.
    onNameEditTextChanged(m_ui->nameEdit->text());
    // The password type is tried first; a profile that is neither type gets no Save handler at
    // all.
    if (auto* password = dynamic_cast<ProfileInfo*>(m_profile)) {
        syncPasswordProfile(password);
    } else if (auto* sso = dynamic_cast<SSOProfileInfo*>(m_profile)) {
        syncSSOProfile(sso);
    } else {
        logger->debug("runtime bug: failed convert ProfileInfoBase");
    }
}

void ProfileEditor::syncPasswordProfile(ProfileInfo* profile) {
    connect(m_ui->saveBtn, &QPushButton::clicked, this, &ProfileEditor::onSavePasswordProfile);
    m_ui->domainEdit->hide();
    // When saving passwords is denied, the password stays empty and the keep-password handler is
    // never connected.
    if (denySavePassword()) {
        return;
    }
    // Qt 6.4 has no checkStateChanged; stateChanged carries the same value.
    connect(m_ui->keepPasswordCbx, &QCheckBox::stateChanged, this, &ProfileEditor::onKeepPasswordChanged);
    m_ui->passwordEdit->setText(fromLocal8Bit(profile->password));
    if (profile->keepPassword) {
        // Connected before this call, so checking the box fires onKeepPasswordChanged and clears
        // auto-connect. The next line restores the stored value.
        m_ui->keepPasswordCbx->setChecked(true);
        m_ui->autoConnectCbx->setChecked(profile->autoConnect);
    } else {
        // Without a kept password, auto-connect cannot be chosen.
        m_ui->autoConnectCbx->setEnabled(false);
    }
}

void ProfileEditor::syncSSOProfile(SSOProfileInfo* profile) {
    connect(m_ui->saveBtn, &QPushButton::clicked, this, &ProfileEditor::onSaveSSOProfile);
    // For SSO profiles the login and domain are shown but disabled, and the password controls are
    // hidden. Auto-connect remains available.
    m_ui->loginEdit->setEnabled(false);
    m_ui->domainEdit->setText(fromLocal8Bit(profile->dcDomain));
    m_ui->domainEdit->setEnabled(false);
    m_ui->passwordEdit->hide();
    m_ui->keepPasswordCbx->hide();
}

void ProfileEditor::onNameEditTextChanged(const QString& text) {
    m_ui->saveBtn->setEnabled(!text.isEmpty());
    m_ui->nameEdit->setStyleSheet(text.isEmpty() ? "QLineEdit { border: 1px solid red; }"
                                                 : "QLineEdit { border: 1px solid black; }");
}

void ProfileEditor::onKeepPasswordChanged(int state) {
    m_ui->autoConnectCbx->setEnabled(state != Qt::Unchecked);
    // Every toggle clears auto-connect, so turning keep-password back on also requires ticking
    // auto-connect again.
    m_ui->autoConnectCbx->setChecked(false);
}

void ProfileEditor::onSavePasswordProfile() {
    auto* profile = dynamic_cast<ProfileInfo*>(m_profile);
    if (profile == nullptr) {
        logger->debug("runtime bug: failed convert to ProfileInfo");
        Q_EMIT canceled();
        return;
    }
    profile->setName(StringHelper::fromQString(m_ui->nameEdit->text()));
    profile->login = StringHelper::fromQString(m_ui->loginEdit->text());
    profile->host = StringHelper::fromQString(m_ui->hostEdit->text());
    profile->autoConnect = m_ui->autoConnectCbx->isChecked();
    profile->keepPassword = m_ui->keepPasswordCbx->isChecked();
    // A denial overrides the check box. In both clearing branches no password is stored; only a
    // kept password is copied from the field.
    if (denySavePassword()) {
        profile->keepPassword = false;
        profile->password.clear();
    } else if (!profile->keepPassword) {
        profile->password.clear();
    } else {
        profile->password = StringHelper::fromQString(m_ui->passwordEdit->text());
    }
    Q_EMIT completed(profile);
}

void ProfileEditor::onSaveSSOProfile() {
    // Only the name, host and auto-connect are written back. The login and domain of an SSO
    // profile are left as they were.
    m_profile->setName(StringHelper::fromQString(m_ui->nameEdit->text()));
    m_profile->host = StringHelper::fromQString(m_ui->hostEdit->text());
    m_profile->autoConnect = m_ui->autoConnectCbx->isChecked();
    Q_EMIT completed(m_profile);
}
