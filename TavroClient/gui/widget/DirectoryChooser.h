#pragma once

#include <QString>
#include <QWidget>
#include <functional>

// Asks the user for an output directory; the empty text when the user cancelled. The pages take one so that a
// test can answer in place of the platform's dialog.
using DirectoryChooser = std::function<QString(QWidget* parent, const QString& caption)>;

// The standard dialog: starts in the user's home directory and offers directories only.
QString chooseDirectoryWithDialog(QWidget* parent, const QString& caption);
