/*
 * A settings-page row for one profile. It shows the profile's name and emits launchEditor, or
 * deleteProfile after a confirmation dialog. Whether the buttons are enabled is set by
 * setAllowedOperations and whether they are shown is set by applyGuiOptions, independently of each
 * other, so a button can be visible but disabled.
 */
#include "ProfileControl.h"

#include "CustomConfig/GuiClientOptions.h"
#include "CustomConfig/ProfileConfig.h"
#include "Logger.h"
#include "ui_ProfileControl.h"

#include <QMessageBox>
#include <QPushButton>

TAVRO_UNIT_LOGGER(logger);

ProfileControl::ProfileControl(std::string_view name, QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui_ProfileControl>()) {
    m_ui->setupUi(this);
    connect(m_ui->editBtn, &QPushButton::clicked, this, &ProfileControl::launchEditor);
    connect(m_ui->deleteBtn, &QPushButton::clicked, this, &ProfileControl::onDeleteProfile);
    setProfileInfo(name);
}

ProfileControl::~ProfileControl() = default;

void ProfileControl::setProfileInfo(std::string_view name) {
    // Passes an explicit length, so the string_view does not need to be null-terminated.
    m_ui->infoLbl->setText(QString::fromLocal8Bit(name.data(), static_cast<qsizetype>(name.size())));
}

void ProfileControl::setAllowedOperations(QFlags<AllowedOperations> operations) {
    m_ui->editBtn->setEnabled(operations.testFlag(Edit));
    m_ui->deleteBtn->setEnabled(operations.testFlag(Delete));
}

void ProfileControl::applyGuiOptions(const CustomConfig::GuiClientOptions& options,
                                     const CustomConfig::ProfileConfig* profileConfig) {
    // A profile without a config counts as changeable. A read-only config hides both buttons even
    // when creating profiles is allowed.
    const bool changeable = profileConfig == nullptr || !profileConfig->isReadOnly();
    const bool visible = changeable && !options.isDenyCreateProfiles();
    m_ui->editBtn->setVisible(visible);
    m_ui->deleteBtn->setVisible(visible);
}

void ProfileControl::onDeleteProfile() {
    logger->debug("onDeleteProfile");
    QMessageBox box(QMessageBox::Question, tr("Deleting a profile"),
                    tr("Are you sure you want to delete your profile: '%1'?").arg(m_ui->infoLbl->text()));
    // Keeps the pointer to compare against clickedButton. Any other outcome, such as Cancel or
    // closing the box, emits nothing.
    const QAbstractButton* deleteButton = box.addButton(tr("Delete"), QMessageBox::YesRole);
    // Enter must not delete: the safe answer is the default one.
    box.setDefaultButton(box.addButton(tr("Cancel"), QMessageBox::NoRole));
    box.exec();
    if (box.clickedButton() == deleteButton) {
        Q_EMIT deleteProfile();
    }
}
