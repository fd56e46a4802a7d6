#include "platform/Registry.h"

#include "platform/Accounts.h"
#include "platform/Descriptor.h"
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
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform {

namespace {

const QString localMachine = QStringLiteral("HKEY_LOCAL_MACHINE");
const QString users = QStringLiteral("HKEY_USERS");
const QString currentUser = QStringLiteral("HKEY_CURRENT_USER");
const QString classesRoot = QStringLiteral("HKEY_CLASSES_ROOT");

constexpr int lockWaitMs = 10000;

// How often a mount stacked on an entry of an older HKEY_USERS is detached before giving up on it.
constexpr int maxDetachRounds = 8;

constexpr std::string_view unitName = "Registry";

// HKEY_USERS is root's: only root adds an entry, each account's hive folder at the account's first need, so no
// account can take another's name first. An older HKEY_USERS open to all is taken over once: it is closed to
// everyone (takingOverMode) while what accounts left in it is handled, and only then gets its final mode, so a
// take-over cut short is done again the next time.
constexpr mode_t usersFolderMode = 0755;
constexpr mode_t takingOverMode = 0700;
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

bool folderExists(const std::filesystem::path& dir) {
    struct stat info {};
    return ::lstat(dir.c_str(), &info) == 0;
}

// A settings object of the emulated registry; it reports to the process's bookkeeping when it goes. With a held
// descriptor it reads the file open on it (another account's hive, read by root) and takes no part in the
// bookkeeping: nothing else in this process reads that name, and the object never writes.
class RegistrySettings final : public QSettings {
public:
    // failedSave: the line logged when a change cannot be saved (another account's hive whose folder is missing).
    // awaitedFolder: the folder of the calling account's own hive that root has not made yet, for which the changes
    // wait in memory. usable: false for a hive opened on a name that can never be written.
    RegistrySettings(const QString& file, std::string failedSave, std::filesystem::path awaitedFolder, bool usable)
        : QSettings(file, registryFormat()), m_file(file), m_failedSave(std::move(failedSave)),
          m_awaitedFolder(std::move(awaitedFolder)), m_usable(usable) {}
    explicit RegistrySettings(int held)
        : QSettings(descriptorName(held), registryFormat()), m_file(descriptorName(held)), m_held(held) {}
    RegistrySettings(const RegistrySettings&) = delete;
    RegistrySettings& operator=(const RegistrySettings&) = delete;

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
        const SettingsSaved outcome = this->outcome();
        const bool saved = outcome == SettingsSaved::Saved;
        bool last = false;
        {
            auto& use = hiveUse();
            std::lock_guard lock(use.mutex);
            if (--use.liveObjects[m_file] == 0) {
                use.liveObjects.remove(m_file);
                last = true;
            }
            if (saved) {
                use.unsaved.remove(m_file);
            } else {
                use.unsaved.insert(m_file);
            }
        }
        // The objects of one hive share its changes: what is lost is said once, when the last one goes.
        if (outcome == SettingsSaved::FolderNotMadeYet && last) {
            logLine(unitName, LogSeverity::error,
                    "Registry hive folder " + m_awaitedFolder.string() +
                        " does not exist yet: the service makes it at this account's next connection to it; what "
                        "was written to the hive is lost");
        } else if (!saved && !m_failedSave.empty()) {
            logLine(unitName, LogSeverity::error, m_failedSave);
        }
    }

    // Whether every change this process made to the hive is in its file. QSettings' status stays an error once one
    // write failed, though a later one may have written everything (a hive whose folder came after a first save): a
    // second object of the same name shares the changes still unsaved, and its first read tries to write them.
    SettingsSaved outcome() const {
        if (status() == QSettings::NoError) {
            return SettingsSaved::Saved;
        }
        if (m_held < 0 && m_usable && QSettings(m_file, registryFormat()).status() == QSettings::NoError) {
            return SettingsSaved::Saved;
        }
        if (!m_awaitedFolder.empty() && !folderExists(m_awaitedFolder)) {
            return SettingsSaved::FolderNotMadeYet;
        }
        return SettingsSaved::Failed;
    }

private:
    QString m_file;
    std::string m_failedSave;
    std::filesystem::path m_awaitedFolder;
    bool m_usable = false;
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

std::filesystem::path usersDirectory() {
    return registryDirectory() / "HKEY_USERS";
}

const std::string notItsAccounts = " is not a folder of its own account closed to others; the hive is not used";

// HKEY_USERS held open when it is a folder of root's; an empty descriptor when it is missing (or, with a line, is
// something else).
Descriptor openUsersFolder() {
    const auto users = usersDirectory();
    Descriptor fd(::open(users.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd) {
        if (errno != ENOENT) {
            logError("Registry folder " + users.string() + " cannot be opened: " + std::strerror(errno));
        }
        return {};
    }
    if (::fstat(fd.get(), &info) != 0 || info.st_uid != 0) {
        logError("Registry folder " + users.string() + " is not root's; no user hive is used");
        return {};
    }
    return fd;
}

// A planted entry in an older HKEY_USERS: anything but a folder of root's or a folder of the account its name
// belongs to that nobody else can write.
bool isPlanted(const std::string& name, const struct stat& info) {
    if (!S_ISDIR(info.st_mode)) {
        return true;
    }
    if (info.st_uid == 0) {
        return false; // only root can have made it
    }
    return accounts::uidForSid(name) != info.st_uid || (info.st_mode & 022) != 0;
}

// One entry of an older HKEY_USERS: a mount on it is detached (HKEY_USERS is root's; nothing is mounted there), then
// a planted entry is moved into root's quarantine, kept for whoever looks into it. False when it cannot be handled.
bool takeOverEntry(int users, const std::string& name) {
    const auto shown = usersDirectory() / name;
    Descriptor entry;
    for (int round = 0; round < maxDetachRounds && !entry; ++round) {
        entry = openBeneath(users, name.c_str(), O_PATH);
        if (entry || errno != EXDEV) {
            break;
        }
        // Detached by the path through the folder held open; no link at the end is followed and nothing of the
        // mounted file system is asked.
        const std::string mounted = "/proc/self/fd/" + std::to_string(users) + "/" + name;
        if (::umount2(mounted.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) {
            logError("Registry hive folder " + shown.string() +
                     " has a mount that cannot be detached: " + std::strerror(errno));
            return false;
        }
        logLine(unitName, LogSeverity::warn, "Registry hive folder " + shown.string() + " had a mount; detached");
    }
    struct stat info {};
    if (!entry) {
        if (errno == ENOENT) {
            return true;
        }
        logError("Registry hive folder " + shown.string() + " cannot be examined: " + std::strerror(errno));
        return false;
    }
    if (::fstat(entry.get(), &info) != 0) {
        logError("Registry hive folder " + shown.string() + " cannot be examined: " + std::strerror(errno));
        return false;
    }
    if (!isPlanted(name, info)) {
        return true;
    }
    const auto aside = moveToQuarantine(users, name);
    if (aside.empty()) {
        logError("Registry hive folder " + shown.string() + " cannot be moved aside: " + std::strerror(errno));
        return false;
    }
    logLine(unitName, LogSeverity::warn,
            "Registry hive folder " + shown.string() + " was not its account's; moved to " + aside.string());
    return true;
}

// An HKEY_USERS an older version left open to all (or to root alone) becomes root's folder that only root adds
// to. Closed to everyone first, so that nothing is added or swapped while its entries are looked at; given its
// final mode only when every entry is handled.
bool takeOverUsersFolder(int users) {
    if (::fchmod(users, takingOverMode) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    std::vector<std::string> names;
    {
        const int listed = ::openat(users, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
        if (dir == nullptr) {
            setLastErrorFromErrno(errno);
            if (listed >= 0) {
                ::close(listed);
            }
            return false;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(dir);
    }
    bool handled = true;
    for (const auto& name : names) {
        handled = takeOverEntry(users, name) && handled;
    }
    if (!handled) {
        setLastError(win32::AccessDenied);
        return false;
    }
    if (::fchmod(users, usersFolderMode) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    logLine(unitName, LogSeverity::warn,
            "Registry folder " + usersDirectory().string() + " was open to accounts; it is root's alone now");
    return true;
}

// Root's registry folders: the registry folder and HKEY_USERS, made when missing, an older HKEY_USERS taken over.
// HKEY_USERS held open, or an empty descriptor with the last error set.
Descriptor prepareUsersFolder() {
    const auto registry = registryDirectory();
    prepareFolder(registry);
    const Descriptor parent(::open(registry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent) {
        setLastErrorFromErrno(errno);
        return {};
    }
    const bool made = ::mkdirat(parent.get(), "HKEY_USERS", usersFolderMode) == 0;
    if (!made && errno != EEXIST) {
        setLastErrorFromErrno(errno);
        return {};
    }
    Descriptor users(::openat(parent.get(), "HKEY_USERS", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!users || ::fstat(users.get(), &info) != 0) {
        setLastErrorFromErrno(errno);
        return {};
    }
    if (info.st_uid != 0) {
        logError("Registry folder " + usersDirectory().string() + " is not root's; no user hive is used");
        setLastError(win32::AccessDenied);
        return {};
    }
    if (made) {
        // mkdir's mode passes through the umask.
        if (::fchmod(users.get(), usersFolderMode) != 0) {
            setLastErrorFromErrno(errno);
            return {};
        }
    } else if ((info.st_mode & 07777) != usersFolderMode && !takeOverUsersFolder(users.get())) {
        return {};
    }
    return users;
}

// Makes the folder of an account's hive in HKEY_USERS held open: root's until it is set up, then the account's
// (mode 0700), both on the descriptor of the folder just made. A name that is there already is left alone: only
// root adds to HKEY_USERS, and the account may have mounted something over its own folder that would hold
// whoever looks. False with the last error set.
bool makeHiveFolder(int users, const std::string& name, uid_t uid) {
    if (::mkdirat(users, name.c_str(), hiveFolderMode) != 0) {
        if (errno == EEXIST) {
            return true;
        }
        setLastErrorFromErrno(errno);
        return false;
    }
    errno = 0;
    const Descriptor made(::openat(users, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (made && ::fstat(made.get(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 0 &&
        (uid == 0 || ::fchown(made.get(), uid, static_cast<gid_t>(-1)) == 0) &&
        ::fchmod(made.get(), hiveFolderMode) == 0) {
        return true;
    }
    const int error = made && errno != 0 ? errno : EACCES;
    ::unlinkat(users, name.c_str(), AT_REMOVEDIR);
    setLastErrorFromErrno(error);
    errno = error;
    return false;
}

// The folder of a hive in HKEY_USERS held open, when it is a real folder of the expected account (or root) that
// nobody else can write; otherwise an empty descriptor, with the line that says so unless the folder is missing.
Descriptor holdHiveFolder(int users, const std::filesystem::path& dir, uid_t expected) {
    Descriptor folder = openBeneath(users, dir.filename().c_str(), O_RDONLY | O_DIRECTORY);
    if (!folder && (errno == ENOENT || errno == ENAMETOOLONG)) {
        return {}; // nothing there (a name too long for a file name cannot be there)
    }
    struct stat info {};
    if (!folder || ::fstat(folder.get(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        (info.st_uid != expected && info.st_uid != 0) || (info.st_mode & 022) != 0) {
        logError("Registry hive folder " + dir.string() + notItsAccounts);
        return {};
    }
    return folder;
}

// Root reads another account's hive as the file is when opened, from the folder held open, and only a regular file
// of the account (or root) that has no other name: a FIFO opens at once, and a link or a mount not at all. The
// descriptor, or -1 when there is no such file (a missing one says nothing, anything else there a warning).
int holdOthersHive(const std::filesystem::path& file, uid_t owner) {
    const Descriptor users = openUsersFolder();
    if (!users) {
        return -1;
    }
    const Descriptor dir = holdHiveFolder(users.get(), file.parent_path(), owner);
    if (!dir) {
        return -1;
    }
    Descriptor fd = openBeneath(dir.get(), file.filename().c_str(), O_RDONLY);
    if (!fd && errno == ENOENT) {
        return -1;
    }
    struct stat info {};
    if (fd && ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_uid == owner || info.st_uid == 0) &&
        info.st_nlink == 1) {
        return fd.release();
    }
    logLine(unitName, LogSeverity::warn,
            "Registry hive " + file.string() + " is not a regular file of its account; it is not read");
    return -1;
}

// Whether the folder of the calling account's own hive (or another's, which the kernel keeps it out of) can be
// used by this process: never made here. missing: set when there is no folder.
bool checkHiveFolder(const std::filesystem::path& dir, uid_t expected, bool& missing) {
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
        missing = errno == ENOENT || errno == ENAMETOOLONG;
        if (!missing) {
            logError("Registry hive folder " + dir.string() + " cannot be examined: " + std::strerror(errno));
        }
        return false;
    }
    if (!S_ISDIR(info.st_mode) || (info.st_uid != expected && info.st_uid != 0) || (info.st_mode & 022) != 0) {
        logError("Registry hive folder " + dir.string() + notItsAccounts);
        return false;
    }
    return true;
}

// Whether only root can make the missing folder of a hive: the nearest folder of its path that is there is a real
// folder of root's that nobody else can write (HKEY_USERS, or before the service has ever run the registry or the
// state folder). Then a write by name can land in that folder alone, once root has made it.
bool onlyRootCanMake(const std::filesystem::path& dir) {
    for (auto at = dir.parent_path(); !at.empty(); at = at.parent_path()) {
        struct stat info {};
        if (::lstat(at.c_str(), &info) == 0) {
            return S_ISDIR(info.st_mode) && info.st_uid == 0 && (info.st_mode & 022) == 0;
        }
        if (errno != ENOENT || at == at.parent_path()) {
            return false;
        }
    }
    return false;
}

// Root's own hive: its folder is root's, made in root's HKEY_USERS, and checked from there like any other.
bool prepareOwnHive(const std::filesystem::path& dir) {
    const Descriptor users = prepareUsersFolder();
    if (!users || !makeHiveFolder(users.get(), dir.filename().string(), 0)) {
        logError("Registry hive folder " + dir.string() + " cannot be created: " + std::strerror(errno));
        return false;
    }
    return static_cast<bool>(holdHiveFolder(users.get(), dir, 0));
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
    std::string failedSave;
    std::filesystem::path awaitedFolder;
    const bool root = ::geteuid() == 0;
    const uid_t expected = location.owner.value_or(0);
    bool missing = false;
    if (!location.userHive) {
        prepareFolder(location.file.parent_path());
        if (root) {
            prepareUsersFolder();
        }
    } else if (root && location.owner == 0u) {
        usable = prepareOwnHive(location.file.parent_path());
    } else if (root) {
        // The account writes its own hive: root reads it, as it is at this moment, and never writes it (a write
        // by name would follow whatever the account put there). A hive of a name with no account is read only
        // from a folder of root's that is there already.
        held = holdOthersHive(location.file, expected);
        usable = held >= 0;
    } else if (!checkHiveFolder(location.file.parent_path(), expected, missing)) {
        usable = false;
        const auto folder = location.file.parent_path();
        if (missing && expected == ::geteuid() && onlyRootCanMake(folder)) {
            // Only root makes the folder, at the account's next connection to the service, which may come moments
            // after a client opens its settings: until then there is nothing to read, and the changes wait in
            // memory for the first save that finds the folder (Qt keeps what a failed save could not write).
            usable = true;
            awaitedFolder = folder;
        } else if (missing) {
            failedSave =
                "Registry hive folder " + folder.string() + " does not exist; a change to the hive is not kept";
        }
    }
    if (!usable) {
        file = unusableHiveName(location.file);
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
        if (usable && awaitedFolder.empty() && !use.liveObjects.contains(file) && !use.unsaved.contains(file)) {
            lock.emplace(file + QStringLiteral(".lock"));
            lock->tryLock(lockWaitMs);
        }
        settings = std::make_unique<RegistrySettings>(file, failedSave, awaitedFolder, usable);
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
    return provideUserHive(uid, accounts::accountForUid(uid).sid);
}

bool provideUserHive(uid_t uid, const std::string& sid) {
    if (::geteuid() != 0 || uid == 0) {
        setLastError(win32::AccessDenied);
        return false;
    }
    const Descriptor users = prepareUsersFolder();
    if (!users) {
        return false;
    }
    const std::string name = QString::fromStdString(sid).toUpper().toStdString();
    if (!isSafeHiveName(QString::fromStdString(name))) {
        setLastError(win32::InvalidParameter);
        return false;
    }
    return makeHiveFolder(users.get(), name, uid);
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

SettingsSaved saveSettings(QSettings& settings) {
    settings.sync();
    if (const auto* registry = dynamic_cast<const RegistrySettings*>(&settings)) {
        return registry->outcome();
    }
    return settings.status() == QSettings::NoError ? SettingsSaved::Saved : SettingsSaved::Failed;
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
