#pragma once

#include <QWidget>
#include <memory>

class Ui_ProfileEditor;
class ProfileInfoBase;
class ProfileInfo;
class SSOProfileInfo;
namespace CustomConfig {
class GuiClientOptions;
}

// The page that edits one profile. It writes into the profile only on Save and reports through its signals;
// storing the profiles is the window's job.
class ProfileEditor : public QWidget {
    Q_OBJECT

public:
    // The profile is not owned; the editor writes into it.
    ProfileEditor(ProfileInfoBase* profile, QWidget* parent);
    ~ProfileEditor() override;

    // Shows the password and the two check boxes only when saving passwords is allowed.
    void applyGuiOptions(const CustomConfig::GuiClientOptions& options);
    // Fills the fields from the profile and binds Save to the profile's kind.
    void startEditing();
    void syncPasswordProfile(ProfileInfo* profile);
    void syncSSOProfile(SSOProfileInfo* profile);

Q_SIGNALS:
    void completed(ProfileInfoBase* profile);
    void canceled();

public Q_SLOTS:
    void onSavePasswordProfile();
    void onKeepPasswordChanged(int state);
    void onSaveSSOProfile();
    void onNameEditTextChanged(const QString& text);

private:
    bool denySavePassword() const;

    std::unique_ptr<Ui_ProfileEditor> m_ui;
    ProfileInfoBase* m_profile;
    std::unique_ptr<CustomConfig::GuiClientOptions> m_options;
};
