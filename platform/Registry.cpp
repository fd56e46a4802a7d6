#include "platform/Registry.h"

#include "platform/Accounts.h"
#include "platform/RegistryFormat.h"
#include "platform/StateDir.h"

#include <QLockFile>
#include <QRegularExpression>
#include <QStringList>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

const QString localMachine = QStringLiteral("HKEY_LOCAL_MACHINE");
const QString users = QStringLiteral("HKEY_USERS");
const QString currentUser = QStringLiteral("HKEY_CURRENT_USER");
const QString classesRoot = QStringLiteral("HKEY_CLASSES_ROOT");

constexpr int lockWaitMs = 10000;

struct Location {
    std::filesystem::path file;
    QString group;
    std::optional<uid_t> owner; // the account whose hive it is
};

std::filesystem::path hiveFile(const QString& relative) {
    return registryDirectory() / (relative.toStdString() + ".reg");
}

// A user's hive lives in a folder of its own that the user owns, so that the user can write it and nobody else
// can put a hive there in the user's place.
Location userHive(const QString& sid, QString group) {
    const QString upper = sid.toUpper();
    return {registryDirectory() / "HKEY_USERS" / upper.toStdString() / "ntuser.reg", std::move(group),
            accounts::uidForSid(upper.toStdString())};
}

// A SID component becomes a file name: nothing but the characters a SID (or ".DEFAULT") is made of.
bool isSafeHiveName(const QString& name) {
    static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9_.-]+$"));
    return allowed.match(name).hasMatch() && name != u"." && name != u"..";
}

Location locate(const QString& fullPath) {
    QStringList parts = QString(fullPath).replace(u'\\', u'/').split(u'/', Qt::SkipEmptyParts);
    const QString root = parts.isEmpty() ? QString() : parts.takeFirst();
    if (root.compare(localMachine, Qt::CaseInsensitive) == 0) {
        return {hiveFile(QStringLiteral("HKEY_LOCAL_MACHINE")), parts.join(u'/'), 0};
    }
    if (root.compare(classesRoot, Qt::CaseInsensitive) == 0) {
        parts.prepend(QStringLiteral("Classes"));
        parts.prepend(QStringLiteral("SOFTWARE"));
        return {hiveFile(QStringLiteral("HKEY_LOCAL_MACHINE")), parts.join(u'/'), 0};
    }
    if (root.compare(currentUser, Qt::CaseInsensitive) == 0) {
        return userHive(QString::fromStdString(accounts::currentAccount().sid), parts.join(u'/'));
    }
    if (root.compare(users, Qt::CaseInsensitive) == 0 && !parts.isEmpty() && isSafeHiveName(parts.front())) {
        const QString sid = parts.takeFirst();
        return userHive(sid, parts.join(u'/'));
    }
    // Unknown roots share one file of their own, each under its own group.
    QStringList all = QString(fullPath).replace(u'\\', u'/').split(u'/', Qt::SkipEmptyParts);
    return {hiveFile(QStringLiteral("unmapped")), all.join(u'/'), std::nullopt};
}

// Creates a missing folder; a user's hive folder made by root is handed to that user.
void prepareFolder(const std::filesystem::path& dir, std::optional<uid_t> owner) {
    std::error_code ec;
    if (std::filesystem::exists(dir, ec)) {
        return;
    }
    prepareFolder(dir.parent_path(), std::nullopt);
    if (::mkdir(dir.c_str(), 0755) == 0 && owner && *owner != 0 && ::geteuid() == 0) {
        if (::chown(dir.c_str(), *owner, static_cast<gid_t>(-1)) != 0) {
            ::rmdir(dir.c_str());
        }
    }
}

std::unique_ptr<QSettings> open(const Location& location) {
    prepareFolder(location.file.parent_path(), location.owner);
    const QString file = QString::fromStdString(location.file.string());
    std::unique_ptr<QSettings> settings;
    {
        // QSettings reads the hive and then records its size and time without a lock: a writer renaming a new
        // version in between would leave it believing it holds that version, and its next write would drop
        // the writer's change. Reading under the writers' lock keeps the two in step. Without write access to
        // the folder (a user reading the machine hive) nobody can be writing through this process anyway.
        QLockFile lock(file + QStringLiteral(".lock"));
        lock.tryLock(lockWaitMs);
        settings = std::make_unique<QSettings>(file, registryFormat());
    }
    // Key names compare without regard to case: each part of the path takes the spelling the hive already has.
    QStringList resolved;
    for (const auto& part : location.group.split(u'/', Qt::SkipEmptyParts)) {
        settings->beginGroup(resolved.join(u'/'));
        QString spelling = part;
        for (const auto& existing : settings->childGroups()) {
            if (existing.compare(part, Qt::CaseInsensitive) == 0) {
                spelling = existing;
                break;
            }
        }
        settings->endGroup();
        resolved += spelling;
    }
    if (!resolved.isEmpty()) {
        settings->beginGroup(resolved.join(u'/'));
    }
    return settings;
}

} // namespace

QSettings::Format registryFormat() {
    static const QSettings::Format format = QSettings::registerFormat(QStringLiteral("reg"), registryformat::read,
                                                                      registryformat::write, Qt::CaseInsensitive);
    return format;
}

std::filesystem::path registryDirectory() {
    return stateDirectory() / "registry";
}

std::unique_ptr<QSettings> openSettings(QSettings::Scope scope, const QString& organization,
                                        const QString& application) {
    const QString key = QStringLiteral("/") + organization + u'/' + application;
    if (scope == QSettings::SystemScope) {
        return openRegistryPath(QString(localMachine) + QStringLiteral("/SOFTWARE") + key);
    }
    return openRegistryPath(QString(currentUser) + QStringLiteral("/Software") + key);
}

std::unique_ptr<QSettings> openRegistryPath(const QString& fullPath) {
    return open(locate(fullPath));
}

QString registryValueName(const QSettings& settings, const QString& name) {
    for (const auto& existing : settings.childKeys()) {
        if (existing.compare(name, Qt::CaseInsensitive) == 0) {
            return existing;
        }
    }
    return name;
}

} // namespace platform
