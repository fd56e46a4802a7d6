#include "platform/Registry.h"

#include "platform/Accounts.h"
#include "platform/LastError.h"
#include "platform/LogLine.h"
#include "platform/Quarantine.h"
#include "platform/RegistryFormat.h"
#include "platform/StateDir.h"

#include <QHash>
#include <QLockFile>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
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

// How often a name taken again at once is moved aside before giving up.
constexpr int maxProvideRounds = 8;

constexpr std::string_view unitName = "Registry";

// HKEY_USERS is shared as /tmp is (sticky, writable by everyone), so that each user's own process can make its
// hive folder; that folder must then belong to the hive's account (or root) and be closed to everyone else.
constexpr mode_t usersFolderMode = 01777;
constexpr mode_t hiveFolderMode = 0700;

// What this process holds of each hive. Qt shares one in-memory copy of a hive between all settings objects of a
// process, and a copy with unsaved changes (a live object, or one whose last save failed) makes the next
// constructor take the hive's lock file itself: holding that lock around the constructor would then wait for ever.
struct HiveUse {
    std::mutex mutex;
    QHash<QString, int> liveObjects;
    QSet<QString> unsaved;
};

HiveUse& hiveUse() {
    static HiveUse use;
    return use;
}

// The name under which Qt reads the file open on the descriptor: reopening it reaches that file alone.
QString descriptorName(int fd) {
    return QStringLiteral("/proc/self/fd/") + QString::number(fd);
}

// A settings object of the emulated registry; it reports to the process's bookkeeping when it goes. With a held
// descriptor it reads the file open on it (another account's hive, read by root) and takes no part in the
// bookkeeping: nothing else in this process reads that name, and the object never writes.
class RegistrySettings final : public QSettings {
public:
    explicit RegistrySettings(const QString& file) : QSettings(file, registryFormat()), m_file(file) {}
    explicit RegistrySettings(int held)
        : QSettings(descriptorName(held), registryFormat()), m_file(descriptorName(held)), m_held(held) {}

    ~RegistrySettings() override {
        if (m_held >= 0) {
            // Qt keeps what it read under the file name once the object is gone, and takes it again for a later
            // file of the same size and time under that name: the next file on this descriptor number. An empty
            // file in its place, read once more, leaves it nothing to keep.
            const int empty = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (empty >= 0) {
                ::dup3(empty, m_held, O_CLOEXEC);
                ::close(empty);
                sync();
            }
            ::close(m_held);
            registryformat::showFileAs(m_file, QString());
            return;
        }
        sync();
        const bool saved = status() == QSettings::NoError;
        auto& use = hiveUse();
        std::lock_guard lock(use.mutex);
        if (--use.liveObjects[m_file] == 0) {
            use.liveObjects.remove(m_file);
        }
        if (saved) {
            use.unsaved.remove(m_file);
        } else {
            use.unsaved.insert(m_file);
        }
    }

private:
    QString m_file;
    int m_held = -1;
};

struct Location {
    std::filesystem::path file;
    QString group;
    std::optional<uid_t> owner; // the account whose hive it is
    bool userHive = false;      // in a folder of its own under HKEY_USERS
};

std::filesystem::path hiveFile(const QString& relative) {
    return registryDirectory() / (relative.toStdString() + ".reg");
}

// A user's hive lives in a folder of its own that the user owns, so that the user can write it and nobody else
// can put a hive there in the user's place.
Location userHive(const QString& sid, QString group) {
    const QString upper = sid.toUpper();
    return {registryDirectory() / "HKEY_USERS" / upper.toStdString() / "ntuser.reg", std::move(group),
            accounts::uidForSid(upper.toStdString()), true};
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

void logError(const std::string& text) {
    logLine(unitName, LogSeverity::error, text);
}

// Creates a missing folder (and its parents) for the machine's own hives.
void prepareFolder(const std::filesystem::path& dir) {
    std::error_code ec;
    if (std::filesystem::exists(dir, ec)) {
        return;
    }
    prepareFolder(dir.parent_path());
    ::mkdir(dir.c_str(), 0755);
}

// The registry folder and HKEY_USERS, as far as this process may make them.
void prepareUsersFolder() {
    const auto users = registryDirectory() / "HKEY_USERS";
    prepareFolder(users.parent_path());
    if (::mkdir(users.c_str(), 0755) == 0) {
        ::chmod(users.c_str(), usersFolderMode); // mkdir's mode passes through the umask
        return;
    }
    // A folder an earlier version made for root alone is opened up the same way.
    struct stat info {};
    if (::geteuid() == 0 && ::lstat(users.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 0 &&
        (info.st_mode & 07777) != usersFolderMode) {
        ::chmod(users.c_str(), usersFolderMode);
    }
}

// Makes the folder of a user's hive when this process may (root for anyone, a user for itself) and checks that
// it is a real folder of the hive's account or root that nobody else can write. False: the hive is not used.
bool prepareUserHiveFolder(const std::filesystem::path& dir, std::optional<uid_t> owner) {
    prepareUsersFolder();
    const uid_t self = ::geteuid();
    const uid_t expected = owner.value_or(0);
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            logError("Registry hive folder " + dir.string() + " cannot be examined: " + std::strerror(errno));
            return false;
        }
        if (self != 0 && self != expected) {
            return false; // another account's hive that does not exist: nothing to read, nothing to write
        }
        if (::mkdir(dir.c_str(), hiveFolderMode) != 0 && errno != EEXIST) {
            logError("Registry hive folder " + dir.string() + " cannot be created: " + std::strerror(errno));
            return false;
        }
        if (self == 0 && expected != 0 && ::chown(dir.c_str(), expected, static_cast<gid_t>(-1)) != 0) {
            logError("Registry hive folder " + dir.string() +
                     " cannot be given to its account: " + std::strerror(errno));
            ::rmdir(dir.c_str());
            return false;
        }
        if (::lstat(dir.c_str(), &info) != 0) {
            logError("Registry hive folder " + dir.string() + " cannot be examined: " + std::strerror(errno));
            return false;
        }
    }
    if (!S_ISDIR(info.st_mode) || (info.st_uid != expected && info.st_uid != 0) || (info.st_mode & 022) != 0) {
        logError("Registry hive folder " + dir.string() +
                 " is not a folder of its own account closed to others; the hive is not used");
        return false;
    }
    return true;
}

// Root opens another account's hive itself, so that nothing the account puts under the name can hold it: a FIFO
// opens at once and a link not at all. The descriptor of a regular file of the account (or root) that has no
// other name; -1 when there is no such file, with a warning when something else is there.
int holdOthersHive(const std::filesystem::path& file, uid_t owner) {
    // The account may swap its folder for a link once it has been checked: the file is taken from the folder
    // held open, checked again.
    const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (dir < 0 || ::fstat(dir, &info) != 0 || (info.st_uid != owner && info.st_uid != 0) ||
        (info.st_mode & 022) != 0) {
        if (dir >= 0) {
            ::close(dir);
        }
        logError("Registry hive folder " + file.parent_path().string() +
                 " is not a folder of its own account closed to others; the hive is not used");
        return -1;
    }
    const int fd = ::openat(dir, file.filename().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    const int openError = errno;
    ::close(dir);
    if (fd < 0 && openError == ENOENT) {
        return -1;
    }
    if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_uid == owner || info.st_uid == 0) &&
        info.st_nlink == 1) {
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    logLine(unitName, LogSeverity::warn,
            "Registry hive " + file.string() + " is not a regular file of its account; it is not read");
    return -1;
}

// The name under which a hive that is not used is opened: it cannot be read and no folder can be made for it,
// so the settings object reads as empty and every write fails.
QString unusableHiveName(const std::filesystem::path& file) {
    return QStringLiteral("/dev/null/") + QString::fromStdString(file.lexically_relative(registryDirectory()).string());
}

std::unique_ptr<QSettings> open(const Location& location) {
    QString file = QString::fromStdString(location.file.string());
    bool usable = true;
    int held = -1;
    if (!location.userHive) {
        prepareFolder(location.file.parent_path());
        if (::geteuid() == 0) {
            prepareUsersFolder();
        }
    } else if (!prepareUserHiveFolder(location.file.parent_path(), location.owner)) {
        file = unusableHiveName(location.file);
        usable = false;
    } else if (::geteuid() == 0 && location.owner.value_or(0) != 0) {
        // The account writes its own hive: root reads it, as it is at this moment, and never writes it (a write
        // by name would follow whatever the account put there).
        held = holdOthersHive(location.file, *location.owner);
        if (held < 0) {
            file = unusableHiveName(location.file);
            usable = false;
        }
    }
    std::unique_ptr<QSettings> settings;
    if (held >= 0) {
        // Its warnings name the hive, not the descriptor.
        registryformat::showFileAs(descriptorName(held), file);
        settings = std::make_unique<RegistrySettings>(held);
    } else {
        auto& use = hiveUse();
        std::lock_guard guard(use.mutex);
        // QSettings reads the hive and then records its size and time without a lock: a writer renaming a new
        // version in between would leave it believing it holds that version, and its next write would drop
        // the writer's change. Reading under the writers' lock keeps the two in step. Without write access to
        // the folder (a user reading the machine hive) nobody can be writing through this process anyway.
        // When this process already holds the hive in memory, Qt reads nothing and may need the lock itself.
        std::optional<QLockFile> lock;
        if (usable && !use.liveObjects.contains(file) && !use.unsaved.contains(file)) {
            lock.emplace(file + QStringLiteral(".lock"));
            lock->tryLock(lockWaitMs);
        }
        settings = std::make_unique<RegistrySettings>(file);
        ++use.liveObjects[file];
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

bool provideUserHive(uid_t uid) {
    if (::geteuid() != 0 || uid == 0) {
        setLastError(win32::AccessDenied);
        return false;
    }
    prepareUsersFolder();
    const auto dir = registryDirectory() / "HKEY_USERS" /
                     QString::fromStdString(accounts::accountForUid(uid).sid).toUpper().toStdString();
    // Another account may take the name again between the move and the mkdir: each round moves its entry away.
    for (int round = 1;; ++round) {
        struct stat info {};
        if (::lstat(dir.c_str(), &info) == 0) {
            // Only root could have made a folder of root's: that is no planted name.
            if (S_ISDIR(info.st_mode) && (info.st_uid == uid || info.st_uid == 0) && (info.st_mode & 022) == 0) {
                return true;
            }
            // Kept for whoever looks into it; no account's hive is read from that name.
            const auto aside = moveToQuarantine(dir);
            if (aside.empty()) {
                logError("Registry hive folder " + dir.string() + " cannot be moved aside: " + std::strerror(errno));
                return false;
            }
            logLine(unitName, LogSeverity::warn,
                    "Registry hive folder " + dir.string() + " was not its account's; moved to " + aside.string());
        } else if (errno != ENOENT) {
            setLastErrorFromErrno(errno);
            return false;
        }
        if (::mkdir(dir.c_str(), hiveFolderMode) == 0) {
            break;
        }
        if (errno != EEXIST || round == maxProvideRounds) {
            setLastErrorFromErrno(errno);
            return false;
        }
    }
    if (::chown(dir.c_str(), uid, static_cast<gid_t>(-1)) != 0) {
        setLastErrorFromErrno(errno);
        ::rmdir(dir.c_str());
        return false;
    }
    return true;
}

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
