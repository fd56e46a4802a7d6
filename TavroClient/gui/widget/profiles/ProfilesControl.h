#pragma once

#include "gui/widget/DirectoryChooser.h"

#include <QSharedPointer>
#include <QWidget>
#include <memory>

class Ui_ProfilesControl;
class ProfilesListModel;
namespace CustomConfig {
class GuiClientOptions;
}

// The settings page: one row per profile of the shared list, a button to create a profile, a way back and a way
// to start a diagnostics collection. Row i of the page always shows row i of the model.
class ProfilesControl : public QWidget {
    Q_OBJECT

public:
    ProfilesControl(QSharedPointer<ProfilesListModel> model, QWidget* parent,
                    DirectoryChooser chooser = chooseDirectoryWithDialog);
    ~ProfilesControl() override;

    // Keeps a copy for rows inserted later; shows the create button only when creating profiles is allowed.
    void applyGuiOptions(const CustomConfig::GuiClientOptions& options);
    void updateShowDiagnosticsBtnEnabled(bool enabled);

Q_SIGNALS:
    void showProfileAuthorization();
    void createNewProfile();
    void launchEditor(int profileIndex);
    void deleteProfile(int profileIndex);
    void diagnosticsStarted(const QString& outputPath);

public Q_SLOTS:
    void onLaunchEditor();
    void onDeleteProfile();
    void insertProfileWidgets(const QModelIndex& parent, int first, int last);
    void removeProfileWidgets(const QModelIndex& parent, int first, int last);
    void updateProfileWidgets(const QModelIndex& top_left_index, const QModelIndex& bottom_right_index);
    void onDiagnosticsBtnClicked();

private:
    void insertProfileWidget(int row);
    // The row's position in the layout; -1 when the object is no row of this page.
    int rowOf(const QObject* row) const;

    std::unique_ptr<Ui_ProfilesControl> m_ui;
    QSharedPointer<ProfilesListModel> m_model;
    std::unique_ptr<CustomConfig::GuiClientOptions> m_options;
    DirectoryChooser m_chooser;
};
