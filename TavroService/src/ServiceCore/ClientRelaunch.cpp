/*
 * Reads a machine-scope flag and, when it is set, starts the client executable from the service's
 * own folder for the user with "--show", then clears the flag after a delay on the context's
 * thread. The flag is cleared whether or not the launch worked.
 */
#include "ServiceCore/ClientRelaunch.h"

#include "Logger.h"
#include "ProgramNames.h"
#include "Windows/WinApiHelpers.h"
#include "platform/Registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QTimer>

// The relaunch is part of the application object's start: its lines are the application object's.
TAVRO_NAMED_LOGGER(logger, "TService");

namespace {

const QString restartFlag = QStringLiteral("needClientRestart");

// With fallbacks off, only the machine-scope Tavro/Agent store is read, so a value kept in another
// location is never taken for the flag.
std::unique_ptr<QSettings> machineSettings() {
    auto settings = platform::openSettings(QSettings::SystemScope, QStringLiteral("Tavro"), QStringLiteral("Agent"));
    settings->setFallbacksEnabled(false);
    return settings;
}

} // namespace

void ClientRelaunch::run(QObject* context, std::chrono::milliseconds clearDelay) {
    logger->info("Checking if we need to restart client");
    if (!machineSettings()->value(restartFlag, false).toBool()) {
        return;
    }
    const QString client = QDir(QCoreApplication::applicationDirPath())
                               .filePath(QString::fromUtf8(ProgramNames::client.data(),
                                                           static_cast<qsizetype>(ProgramNames::client.size())));
    const std::string path = client.toLocal8Bit().toStdString();
    if (!WinApiHelpers::launchWindowsProcessAsUser(path, "--show")) {
        logger->warn("Unable to start client after update at path: {}", path);
    }
    // The timer is bound to the context, so it does not fire once the context is destroyed. It
    // opens the settings anew and writes only while the flag is still true.
    QTimer::singleShot(clearDelay, Qt::VeryCoarseTimer, context, [] {
        const auto settings = machineSettings();
        if (settings->value(restartFlag, false).toBool()) {
            settings->setValue(restartFlag, false);
        }
    });
}
