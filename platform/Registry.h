#pragma once

#include <QSettings>
#include <QString>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>

// The emulated registry. Each hive is one file under <state>/registry: "HKEY_LOCAL_MACHINE.reg" and
// "HKEY_USERS/<SID>/ntuser.reg". HKEY_USERS is root's folder (0755): only root adds to it, so no account can take
// another's name first. Root makes each account's folder there (the account's own, mode 0700) at the account's first
// need (provideUserHive); the account's own process never makes it. Reading a user's hive that is not there reads
// nothing and creates nothing, whatever the name. The calling account's own hive opened before root made its folder (a
// client's settings opened before its first connection to the service) keeps its changes in memory: the first save that
// finds the folder writes them (saveSettings says how they stand); a change to another account's hive that is not there
// is lost with an error line. A folder is used only while it is a real folder of that account (or root) that nobody
// else can write: otherwise the hive reads as empty, every write fails and an error line names the folder. Root reads
// another account's hive as the file is when opened, taken from the folder without following a link or entering a file
// system mounted there, and only a regular file of that account (or root) with no other name: anything else there reads
// as empty with a warning; root never writes such a hive. Root's own hive "S-1-5-18" lives in a folder of root's that
// root makes there when it opens that hive, as it makes the machine hive's folder. The rest of a registry path is the
// settings group inside it. Key names in the path compare without regard to letter case, as in the registry: each part
// takes the spelling the hive already has. Names passed to the settings object afterwards (values, sub-keys) are
// compared as Qt compares them, exactly; registryValueName finds a value's spelling. Files are replaced atomically and
// writers are serialised with a lock file (QSettings' own atomic sync).
//
// Every registry access goes through these two functions; never construct a QSettings in the native format or
// through the (organisation, application) constructor: on this platform that writes into the home folder.
//
// The returned settings start inside the key's group. Use remove("") to empty the key: clear() would empty the
// whole hive file.
namespace platform {

// UserScope: HKEY_CURRENT_USER\Software\<organization>\<application> of the calling user (the system account's
// hive "S-1-5-18" for root). SystemScope: HKEY_LOCAL_MACHINE\SOFTWARE\<organization>\<application>.
// There are no fallbacks between the scopes.
std::unique_ptr<QSettings> openSettings(QSettings::Scope scope, const QString& organization,
                                        const QString& application);

// A full registry path: "HKEY_LOCAL_MACHINE\…", "HKEY_USERS\<SID>\…", "HKEY_CURRENT_USER\…" (the calling
// user's SID), "HKEY_CLASSES_ROOT\…" (HKEY_LOCAL_MACHINE\SOFTWARE\Classes). Backslashes and slashes both
// separate keys. A path under any other root (or a bare "HKEY_USERS") opens an empty key of its own that no
// hive shares, so that a path taken from outside can never reach a file outside the registry.
std::unique_ptr<QSettings> openRegistryPath(const QString& fullPath);

// How the changes of a settings object stand.
enum class SettingsSaved {
    Saved,            // every change this process made to the hive is in its file
    FolderNotMadeYet, // the account's own hive, whose folder the service makes at the account's next connection:
                      // the changes wait in memory for the first save that finds it
    Failed,           // they cannot be written; a line said why
};

// Writes the settings' changes out now. QSettings' own status stays an error once a write failed, even after a later
// one wrote everything: this is the answer to ask.
SettingsSaved saveSettings(QSettings& settings);

// The spelling under which the settings' current key holds a value name (letter case ignored); the name itself
// when there is no such value.
QString registryValueName(const QSettings& settings, const QString& name);

// Root makes HKEY_USERS\<SID> of the account a folder of the account's own (mode 0700) when there is none; a name
// that is there already is left as it is, unlooked at (only root adds to HKEY_USERS). An HKEY_USERS an older version
// left open to all is taken over first, once: a mount on an entry is detached, and an entry that is not a folder of
// root's or of its name's account closed to others is moved into root's quarantine. false with the last error set
// when that cannot be done.
bool provideUserHive(uid_t uid);
// The same with the account's SID (accounts::accountForUid) looked up by the caller, who may keep it.
bool provideUserHive(uid_t uid, const std::string& sid);

// The settings format of the hive files.
QSettings::Format registryFormat();

// The folder holding the hive files.
std::filesystem::path registryDirectory();

} // namespace platform
