#pragma once

#include "DirectoryChooser.h"

#include <QJsonObject>
#include <QWidget>
#include <memory>

class Ui_DiagnosticsPanel;

// The window's page for collecting a diagnostics archive: choose a directory, follow the service's progress and
// read the result. The visibility and enabled states of its widgets are its whole state.
class DiagnosticsPanel : public QWidget {
    Q_OBJECT

public:
    explicit DiagnosticsPanel(QWidget* parent, DirectoryChooser chooser = chooseDirectoryWithDialog);
    ~DiagnosticsPanel() override;

    // The service connection is gone: forget the collection; leave the page when it is the one shown.
    void cancelDiagnostics();
    void allowDiagnostics();

Q_SIGNALS:
    void backBtnClicked();
    void diagnosticsStarted(const QString& outputPath);

public Q_SLOTS:
    void onMessageForUi(const QJsonObject& json);
    void onStartDiagnosticsClicked();

private:
    std::unique_ptr<Ui_DiagnosticsPanel> m_ui;
    DirectoryChooser m_chooser;
};
