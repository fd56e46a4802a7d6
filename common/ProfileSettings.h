#pragma once

#include "JsonProfileCredentials.h"
#include "LogLevel.h"
#include "ProfileInfoBase.h"
#include "platform/Registry.h"

#include <QJsonObject>
#include <QSettings>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What getProfiles hands to the caller, who owns the profile objects.
struct LoadedProfiles {
    // The stored password profiles in file order, then the automatic single-sign-on profile.
    std::list<std::unique_ptr<ProfileInfoBase>> profiles;
    // Stored single-sign-on profiles of other logons: not offered, but written back.
    std::list<std::unique_ptr<ProfileInfoBase>> hiddenSsoProfiles;
    // The one profile of profiles that connects automatically, or null.
    ProfileInfoBase* autoConnectProfile = nullptr;
};

// The client's per-user store: the profiles in "profiles.json" of the product version's folder under the user's
// local application data, and the client's own settings. Installs the saved-password key material and imports
// an older version's profiles at construction.
class ProfileSettings {
public:
    // How the store opens. Prepared (the tray program): a first start's key material is made and stored, an older
    // version's profiles are imported, and loading writes the profile file in its normal form. AsFound (a command
    // line's run, which must leave the user's settings as they are when the service turns it away): the first-launch
    // handling waits for finishFirstLaunching and nothing is written until a change is asked for; the first save of
    // profiles makes the key material a first start would have made.
    enum class Opening { Prepared, AsFound };

    // Throws tavro::Exception when no home folder is known, the profile file cannot be opened, or no key
    // material can be made. A damaged profile file is moved aside ("profiles.json.bad", or the first free
    // "profiles.json.bad.N" when earlier copies are kept) and the store starts empty.
    ProfileSettings(const std::string& version, QSettings::Scope scope, Opening opening = Opening::Prepared);
    ProfileSettings(const ProfileSettings&) = delete;
    ProfileSettings& operator=(const ProfileSettings&) = delete;
    ~ProfileSettings();

    // The profiles to offer, with the automatic single-sign-on profile of the user's domain logon; rewrites the
    // file in its normal form.
    LoadedProfiles getProfiles();

    // Stores exactly these profiles, and keeps the saved credentials of administrator profiles that they do not
    // write themselves.
    void saveProfiles(const std::vector<ProfileInfoBase*>& profiles);
    // Stores these profiles and these credentials; nothing at all when both are empty.
    void saveProfiles(const std::vector<ProfileInfoBase*>& profiles, const JsonProfilesCredentials& credentials);

    JsonProfilesCredentials& getJsonProfilesCredentials() { return m_jsonProfilesCredentials; }

    // Writes out what the client settings could not store yet: a first start's, made before the service had made this
    // account's registry hive (it does at the account's next connection). Once the key material of saved passwords
    // is stored this way, the passwords withheld from the profile file can be kept: the caller saves its profiles
    // again.
    platform::SettingsSaved storePendingSettings();

    // The profiles whose password the user chose to keep but the last save left out of the profile file, because the
    // key material it would be encrypted with is not stored. waiting: it is not stored yet, only because the
    // service has not made this account's registry hive yet.
    struct WithheldPasswords {
        std::vector<std::string> profiles;
        bool waiting = false;
    };
    const WithheldPasswords& withheldPasswords() const { return m_withheld; }

    // For a store opened as found: the first-launch handling it put off. An older version's profiles are imported
    // (and written) as at a prepared opening; a first start's key material is made and installed but only put into
    // the settings: true when they now hold what the caller's next store must write.
    bool finishFirstLaunching();

    // Stores the log settings given, with one write; how they stand.
    platform::SettingsSaved storeLogSettings(std::optional<bool> logToFile, std::optional<LogLevel> level);
    void setEnableLogToFile(bool enabled);
    bool getEnableLogToFile() const;
    void setLogLevel(LogLevel level);
    LogLevel getLogLevel() const;
    void setDefaultNgfwHost(const std::string& host);
    std::string getDefaultNgfwHost() const;

private:
    void onFirstLaunching();
    // When the current version has no profiles: those of the newest older version, if any.
    void importOlderVersion();
    // New key material, installed and put into the settings (not written yet).
    void makeKeyMaterial();
    bool isCurrentProfilesEmpty();
    std::optional<std::string> getPrevVersionSettings();
    void copySettingsFromVersion(const std::string& version);
    // False when the file was damaged (and has been moved aside).
    bool readProfilesFromJson(const std::string& version);
    void saveJsonConfigProfiles();
    void checkAutoconnect(const std::list<std::unique_ptr<ProfileInfoBase>>& profiles);
    bool isJsonConfigExist(const std::string& version) const;
    void writeProfiles(const std::vector<ProfileInfoBase*>& profiles, const JsonProfilesCredentials& credentials);
    platform::SettingsSaved syncSettings();

    std::unique_ptr<QSettings> settings;
    QJsonObject profilesDocument;
    std::string currentVersion;
    Opening m_opening;
    JsonProfilesCredentials m_jsonProfilesCredentials;
    // The key material of saved passwords is in the settings: a password saved under it can be read at the next
    // start. While it is not, no new password is kept.
    bool m_keyMaterialStored = false;
    // New key material was put into the settings at this start; it is stored with the first save that succeeds.
    bool m_keyMaterialInSettings = false;
    bool m_waitingForHiveLogged = false;
    WithheldPasswords m_withheld;
};
