/*
 * The production DirectoryChooser: a modal standard dialog that returns the chosen path, or empty
 * text.
 */
#include "DirectoryChooser.h"

#include <QDir>
#include <QFileDialog>

QString chooseDirectoryWithDialog(QWidget* parent, const QString& caption) {
    return QFileDialog::getExistingDirectory(parent, caption, QDir::homePath(), QFileDialog::ShowDirsOnly);
}
