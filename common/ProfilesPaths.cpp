/*
 * Builds the per-user profile paths from the home folder found in the environment; every path
 * function below goes through homeDirectory, so each of them throws when no home variable is set.
 */
#include "ProfilesPaths.h"

#include "Exception.h"

#include <QByteArray>
#include <QtGlobal>

namespace profilesPaths {

std::filesystem::path homeDirectory() {
    if (const QByteArray profile = qgetenv("USERPROFILE"); !profile.isEmpty()) {
        return profile.toStdString();
    }
    const QByteArray drive = qgetenv("HOMEDRIVE");
    const QByteArray path = qgetenv("HOMEPATH");
    if (!drive.isEmpty() && !path.isEmpty()) {
        return std::filesystem::path(drive.toStdString()) / path.toStdString();
    }
    if (const QByteArray home = qgetenv("HOME"); !home.isEmpty()) {
        return home.toStdString();
    }
    throw tavro::Exception("Could not determine home directory");
}

std::filesystem::path configDirPath() {
    // With home /home/u this gives /home/u/AppData/Local/Tavro/Agent, the same folder layout on
    // every platform.
    return homeDirectory() / "AppData" / "Local" / "Tavro" / "Agent";
}

std::filesystem::path profilesDirPath(const std::string& version) {
    return configDirPath() / version;
}

std::filesystem::path profilesPath(const std::string& version) {
    return profilesDirPath(version) / "profiles.json";
}

} // namespace profilesPaths
