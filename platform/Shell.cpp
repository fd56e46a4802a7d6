/*
 * Opens a URL by finding xdg-open in PATH and starting it detached with the URL as its only
 * argument. A missing opener maps to FileNotFound, and a failed start maps to AccessDenied.
 */
#include "platform/Shell.h"

#include "platform/LastError.h"

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

namespace platform {

bool openUrl(const std::string& url) {
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        setLastError(win32::FileNotFound);
        return false;
    }
    if (!QProcess::startDetached(opener, QStringList{QString::fromStdString(url)})) {
        setLastError(win32::AccessDenied);
        return false;
    }
    return true;
}

} // namespace platform
