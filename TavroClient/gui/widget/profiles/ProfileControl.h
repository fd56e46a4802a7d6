#pragma once

#include <QFlags>
#include <QWidget>
#include <memory>
#include <string_view>

class Ui_ProfileControl;
namespace CustomConfig {
class GuiClientOptions;
class ProfileConfig;
} // namespace CustomConfig

// One row of the settings page: a profile's name with its edit and delete buttons.
class ProfileControl : public QWidget {
    Q_OBJECT

public:
    enum AllowedOperations { Edit = 1, Delete = 2 };

    // The name in the local 8-bit code page.
    ProfileControl(std::string_view name, QWidget* parent);
    ~ProfileControl() override;

    void setProfileInfo(std::string_view name);
    void setAllowedOperations(QFlags<AllowedOperations> operations);
    // The buttons show only when the administrator allows creating profiles and does not lock this one.
    void applyGuiOptions(const CustomConfig::GuiClientOptions& options,
                         const CustomConfig::ProfileConfig* profileConfig);

Q_SIGNALS:
    void launchEditor();
    void deleteProfile();

public Q_SLOTS:
    // Asks for confirmation; emits deleteProfile only for "Delete".
    void onDeleteProfile();

private:
    std::unique_ptr<Ui_ProfileControl> m_ui;
};
