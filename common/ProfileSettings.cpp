/*
 * Keeps the client's profiles in a JSON file for each version, and keeps the key material, log
 * options and default host in the platform settings. The constructor reads the current version's
 * file, then onFirstLaunching finds or makes the key material; in Opening::AsFound that making
 * waits for finishFirstLaunching or the first save. getProfiles turns the loaded document into
 * profile objects and a credential map, and writeProfiles turns them back into the document and
 * commits it through QSaveFile. Until the key material is stored, kept passwords are withheld from
 * the file, and older versions are imported only into an empty current store.
 */
#include "ProfileSettings.h"

#include "Exception.h"
#include "JsonText.h"
#include "Logger.h"
#include "ProfileInfo.h"
#include "ProfilesPaths.h"
#include "SSOProfileInfo.h"
#include "StringHelper.h"
#include "UserProfiles.h"
#include "Windows/WindowsSSOAuthorization.h"
#include "platform/DataProtection.h"
#include "platform/Registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <algorithm>
#include <fmt/ranges.h>
#include <set>

TAVRO_UNIT_LOGGER(logger);

namespace {

constexpr qint64 maxProfilesFileSize = 52428800; // 50 MiB

const QString profilesKey = QStringLiteral("profiles");
const QString userPayloadKey = QStringLiteral("userPayload");
const QString typeKey = QStringLiteral("type");
const QString loginKey = QStringLiteral("login");
const QString hostKey = QStringLiteral("host");
const QString autoConnectKey = QStringLiteral("autoConnect");
const QString passwordKey = QStringLiteral("password");
const QString keepPasswordKey = QStringLiteral("keepPassword");
const QString nameKey = QStringLiteral("name");
const QString dcDomainKey = QStringLiteral("dcDomain");
const QString idKey = QStringLiteral("id");
const QString jsonProfilePasswordType = QStringLiteral("jsonProfilePassword");

QString qPath(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

// A missing or non-boolean member reads as false.
bool memberBool(const QJsonObject& object, const QString& key) {
    return object.value(key).toBool(false);
}

// Kept for the user to recover, with every copy kept earlier: the first free name of ".bad", ".bad.1", ".bad.2"...
// A rename never replaces an existing file.
void moveAside(const std::filesystem::path& file) {
    // Bounds the search: when every name up to ".bad.999" is taken, nothing is moved and the
    // failure is logged.
    constexpr int maxCopies = 1000;
    const QString base = qPath(file) + QStringLiteral(".bad");
    for (int copy = 0; copy < maxCopies; ++copy) {
        const QString damaged = copy == 0 ? base : base + u'.' + QString::number(copy);
        const QFileInfo existing(damaged);
        // A dangling symbolic link reports exists() as false, so isSymLink is checked too and such
        // a name counts as taken.
        if (existing.exists() || existing.isSymLink()) {
            continue;
        }
        if (QFile::rename(qPath(file), damaged)) {
            logger->warn("The damaged profiles file was moved to {}", damaged);
            return;
        }
        // A rename that fails on a free name stops the search instead of trying the next name.
        break;
    }
    logger->critical("Failed to move the damaged profiles file {} aside", file);
}

} // namespace

// Reads the current version's file before onFirstLaunching, because importing an older version
// first checks whether this document already holds profiles.
ProfileSettings::ProfileSettings(const std::string& version, QSettings::Scope scope, Opening opening)
    : settings(
          platform::openSettings(scope, QCoreApplication::organizationName(), QCoreApplication::applicationName())),
      currentVersion(version), m_opening(opening) {
    readProfilesFromJson(currentVersion);
    onFirstLaunching();
}

ProfileSettings::~ProfileSettings() = default;

void ProfileSettings::onFirstLaunching() {
    if (settings->contains(userPayloadKey)) {
        const std::string stored = StringHelper::fromQString(settings->value(userPayloadKey).toString());
        // A value written before it was protected is taken as it is.
        const std::string keyMaterial = platform::unprotectForUser(stored).value_or(stored);
        // Key material that setGlobalPassword rejects is treated like none: a Prepared store then
        // makes new material below.
        if (setGlobalPassword(keyMaterial)) {
            m_keyMaterialStored = true;
            // Only a Prepared store imports here; an AsFound store imports later, in
            // finishFirstLaunching.
            if (m_opening == Opening::Prepared) {
                importOlderVersion();
            }
            return;
        }
    }
    // A store opened as found makes no key material now; finishFirstLaunching or the first save
    // makes it.
    if (m_opening == Opening::AsFound) {
        return;
    }
    makeKeyMaterial();
    // Writes at once so the new material is recorded. If the settings cannot be written yet, the
    // material stays pending until a later sync succeeds.
    syncSettings();
}

void ProfileSettings::importOlderVersion() {
    if (isCurrentProfilesEmpty()) {
        if (const auto previous = getPrevVersionSettings()) {
            copySettingsFromVersion(*previous);
        }
    }
}

// Switches an AsFound store to Prepared, once. Returns true only when this run made key material
// that is not yet stored, whether made by this call or by an earlier save. A second call, or a
// call on a Prepared store, returns false.
bool ProfileSettings::finishFirstLaunching() {
    if (m_opening != Opening::AsFound) {
        return false;
    }
    m_opening = Opening::Prepared;
    // Made by a save of this run; it may still wait for the account's registry hive.
    if (m_keyMaterialInSettings) {
        return !m_keyMaterialStored;
    }
    // Found at the opening: a start that is not the first.
    if (m_keyMaterialStored) {
        importOlderVersion();
        return false;
    }
    makeKeyMaterial();
    return true;
}

void ProfileSettings::makeKeyMaterial() {
    settings->remove(profilesKey);
    const std::string keyMaterial = generateGlobalPassword();
    // Stored in protected form for the current user; onFirstLaunching reverses this with
    // unprotectForUser.
    settings->setValue(userPayloadKey, jsonText::fromLocal(platform::protectForUser(keyMaterial)));
    settings->setValue(QStringLiteral("NotFirstLaunching"), QStringLiteral("yes"));
    // Marks the material as present in the settings object only; m_keyMaterialStored becomes true
    // once syncSettings writes it.
    m_keyMaterialInSettings = true;
}

bool ProfileSettings::isCurrentProfilesEmpty() {
    // A JSON file for the version decides the answer. Only when there is none is the version's
    // settings group counted.
    if (isJsonConfigExist(currentVersion)) {
        return profilesDocument.value(profilesKey).toArray().isEmpty();
    }
    settings->beginGroup(QString::fromStdString(currentVersion));
    // beginReadArray returns the array's stored size, which is 0 when the group has none.
    const int size = settings->beginReadArray(profilesKey);
    settings->endArray();
    settings->endGroup();
    return size == 0;
}

std::optional<std::string> ProfileSettings::getPrevVersionSettings() {
    const QDir base(qPath(profilesPaths::configDirPath()));
    std::vector<std::string> candidates;
    // Hidden folders are listed too; a folder counts only when it holds a profiles file for the
    // version it names.
    for (const QString& folder : base.entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Unsorted)) {
        if (isJsonConfigExist(folder.toStdString())) {
            candidates.push_back(folder.toStdString());
        }
    }
    // Settings groups are considered only when no folder holds a JSON file, so the JSON form wins
    // over the settings form.
    if (candidates.empty()) {
        for (const QString& group : settings->childGroups()) {
            candidates.push_back(group.toStdString());
        }
    }
    // Keeps the newest candidate that is older than currentVersion. For example, with current 2.0,
    // the candidates 1.4 and 2.0 give 1.4, because 2.0 fails the second test.
    std::string best;
    for (const std::string& candidate : candidates) {
        // Among equal versions the last one listed wins.
        if (StringHelper::compareVersions(candidate, best) >= 0 &&
            StringHelper::compareVersions(candidate, currentVersion) < 0) {
            best = candidate;
        }
    }
    if (best.empty()) {
        return std::nullopt;
    }
    return best;
}

void ProfileSettings::copySettingsFromVersion(const std::string& version) {
    // An older version's JSON file is read into profilesDocument, replacing the current document,
    // and saved under the current version's path. A file that fails to parse is moved aside and
    // nothing is saved.
    if (isJsonConfigExist(version)) {
        if (readProfilesFromJson(version)) {
            saveJsonConfigProfiles();
        }
        return;
    }
    settings->beginGroup(QString::fromStdString(version));
    const int size = settings->beginReadArray(profilesKey);
    QJsonArray profiles;
    for (int i = 0; i < size; ++i) {
        settings->setArrayIndex(i);
        QJsonObject entry;
        for (const QString& key : settings->childKeys()) {
            const QVariant value = settings->value(key);
            // Each array element becomes one object holding the settings keys as they are. The two
            // flags are made booleans because a settings value can come back as text such as
            // "true".
            if (key == keepPasswordKey || key == autoConnectKey) {
                entry.insert(key, value.toBool());
            } else {
                entry.insert(key, QJsonValue::fromVariant(value));
            }
        }
        profiles.append(entry);
    }
    settings->endArray();
    settings->endGroup();
    // An empty or missing array leaves both the document and the file untouched.
    if (size == 0) {
        return;
    }
    // Replaces only the profiles member; the document's other members stay.
    profilesDocument.insert(profilesKey, profiles);
    saveJsonConfigProfiles();
}

bool ProfileSettings::readProfilesFromJson(const std::string& version) {
    // Cleared first, so every early return leaves an empty document rather than a previously read
    // one.
    profilesDocument = QJsonObject();
    const std::filesystem::path path = profilesPaths::profilesPath(version);
    const QFileInfo info(qPath(path));
    if (!info.exists()) {
        // A missing file is a normal empty store and is reported as success.
        return true;
    }
    // A file over the limit is neither read nor moved aside; the document stays empty.
    if (info.size() > maxProfilesFileSize) {
        logger->critical("File is too large: {}", path);
        return true;
    }
    QFile file(qPath(path));
    if (!file.open(QIODevice::ReadOnly)) {
        // A file that exists but cannot be opened throws instead of being read as empty.
        throw tavro::Exception("Failed to open JSON profiles config file {}", path);
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    file.close();
    if (error.error != QJsonParseError::NoError) {
        logger->critical("Failed to parse JSON profiles config: {}", error.errorString());
        moveAside(path);
        return false;
    }
    if (!document.isObject()) {
        logger->critical("JSON profiles config is not an object");
        moveAside(path);
        return false;
    }
    profilesDocument = document.object();
    return true;
}

void ProfileSettings::saveJsonConfigProfiles() {
    const QString folder = qPath(profilesPaths::profilesDirPath(currentVersion));
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(folder)) {
        logger->critical(
            "Failed to create the folder for profiles. Check if you have write permissions to your home folder");
        return;
    }
    // QSaveFile writes to a temporary file and replaces the profiles file only on commit, so a
    // failed write leaves the old file whole.
    QSaveFile file(qPath(profilesPaths::profilesPath(currentVersion)));
    if (!file.open(QIODevice::WriteOnly)) {
        logger->critical("Failed to open JSON profiles config: {}", static_cast<int>(file.error()));
        return;
    }
    // Saved passwords are for the user's eyes only.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray text = QJsonDocument(profilesDocument).toJson(QJsonDocument::Indented);
    if (file.write(text) != text.size()) {
        logger->critical("Failed to write JSON profiles config: {}", static_cast<int>(file.error()));
        // After cancelWriting, commit fails and discards the temporary file, so that failure is
        // logged as well.
        file.cancelWriting();
    }
    if (!file.commit()) {
        logger->critical("Failed to commit the changes of JSON profiles config: {}", static_cast<int>(file.error()));
    }
}

bool ProfileSettings::isJsonConfigExist(const std::string& version) const {
    return QFileInfo::exists(qPath(profilesPaths::profilesPath(version)));
}

LoadedProfiles ProfileSettings::getProfiles() {
    LoadedProfiles loaded;
    std::unique_ptr<SSOProfileInfo> automatic;
    {
        std::string login;
        std::string domain;
        // An active single sign-on account becomes an automatic profile for the default host, with
        // auto-connect on.
        if (WindowsSSOAuthorization().getActiveSSOProfile(login, domain)) {
            logger->debug("SSO profile available for authorization: {} {}", login, domain);
            automatic = std::make_unique<SSOProfileInfo>(login, getDefaultNgfwHost(), true, domain);
        }
    }

    bool damaged = false;
    std::set<std::string> credentialIds;
    // Non-object elements are skipped; a missing profiles member gives an empty array and no
    // profiles.
    for (const QJsonValue& element : profilesDocument.value(profilesKey).toArray()) {
        if (!element.isObject()) {
            continue;
        }
        const QJsonObject entry = element.toObject();
        const std::string type = jsonText::member(entry, typeKey);
        const std::string login = jsonText::member(entry, loginKey);
        if (type == "password") {
            // Store passwords are kept in saved form, hence encrypted is set; the stored name then
            // replaces the "login/host" default.
            auto profile = std::make_unique<ProfileInfo>(
                login, jsonText::member(entry, hostKey), memberBool(entry, autoConnectKey),
                jsonText::member(entry, passwordKey), memberBool(entry, keepPasswordKey), true);
            profile->setName(jsonText::member(entry, nameKey));
            profile->origin = ProfileInfoBase::originStore;
            loaded.profiles.push_back(std::move(profile));
        } else if (type == "sso") {
            const std::string domain = jsonText::member(entry, dcDomainKey);
            // A stored sso entry for the same account only lends its host, auto-connect flag and
            // name to the automatic profile, so that account appears once.
            if (automatic && automatic->isEqual(login, domain)) {
                automatic->importSettings(jsonText::member(entry, hostKey), memberBool(entry, autoConnectKey));
                automatic->setName(jsonText::member(entry, nameKey));
                continue;
            }
            auto profile = std::make_unique<SSOProfileInfo>(login, jsonText::member(entry, hostKey),
                                                            memberBool(entry, autoConnectKey), domain);
            profile->origin = ProfileInfoBase::originStore;
            // Other sso entries are kept but not listed, so the next save writes them back.
            loaded.hiddenSsoProfiles.push_back(std::move(profile));
        } else if (type == "jsonProfilePassword") {
            const std::string id = jsonText::member(entry, idKey);
            // A damaged entry is left out; the file keeps it under its ".bad" name.
            if (id.empty()) {
                logger->critical("Json profile id is empty");
                damaged = true;
                continue;
            }
            // A repeated id keeps the first entry's credentials. try_emplace likewise leaves
            // credentials already in the map from an earlier call unchanged.
            if (!credentialIds.insert(id).second) {
                logger->critical("{} already exists", id);
                damaged = true;
                continue;
            }
            m_jsonProfilesCredentials.try_emplace(id,
                                                  JsonProfileCredentials{login, jsonText::member(entry, passwordKey),
                                                                         memberBool(entry, keepPasswordKey)});
        } else {
            logger->debug("runtime bug, unknown profile type: {}", type);
        }
    }
    // The automatic profile goes last, so a stored profile with auto-connect on wins over it in
    // checkAutoconnect.
    if (automatic) {
        automatic->origin = ProfileInfoBase::originStore;
        loaded.profiles.push_back(std::move(automatic));
    }
    checkAutoconnect(loaded.profiles);
    for (const auto& profile : loaded.profiles) {
        if (profile->autoConnect) {
            loaded.autoConnectProfile = profile.get();
            break;
        }
    }
    // The file is moved aside after its entries have been taken. A Prepared store then writes a
    // new file below, without the damaged entries.
    if (damaged) {
        moveAside(profilesPaths::profilesPath(currentVersion));
    }

    std::vector<ProfileInfoBase*> all;
    for (const auto* list : {&loaded.profiles, &loaded.hiddenSsoProfiles}) {
        for (const auto& profile : *list) {
            all.push_back(profile.get());
        }
    }
    // An AsFound store writes nothing while loading. A Prepared store rewrites the file at once,
    // which drops entries of unknown type.
    if (m_opening == Opening::Prepared) {
        saveProfiles(all, m_jsonProfilesCredentials);
    }
    return loaded;
}

// Keeps auto-connect only on the first profile in list order that has it. For example, flags on,
// off, on become on, off, off.
void ProfileSettings::checkAutoconnect(const std::list<std::unique_ptr<ProfileInfoBase>>& profiles) {
    bool found = false;
    for (const auto& profile : profiles) {
        if (!profile->autoConnect) {
            continue;
        }
        if (found) {
            logger->debug("disable auto-connect for profile");
            profile->autoConnect = false;
        }
        found = true;
    }
}

// Unlike the two-argument form, this one writes even when both the list and the credentials are
// empty.
void ProfileSettings::saveProfiles(const std::vector<ProfileInfoBase*>& profiles) {
    // A list saved before the service has sent the configuration holds no administrator profiles: the
    // credentials saved for them stay.
    writeProfiles(profiles, m_jsonProfilesCredentials);
}

void ProfileSettings::saveProfiles(const std::vector<ProfileInfoBase*>& profiles,
                                   const JsonProfilesCredentials& credentials) {
    // With nothing loaded and no credentials there is nothing to rewrite, so an empty store
    // creates no file and makes no key material.
    if (profiles.empty() && credentials.empty()) {
        return;
    }
    writeProfiles(profiles, credentials);
}

void ProfileSettings::writeProfiles(const std::vector<ProfileInfoBase*>& profiles,
                                    const JsonProfilesCredentials& credentials) {
    QJsonArray entries;
    std::set<std::string> written;
    JsonProfilesCredentials current;
    std::vector<std::string> withheld;
    auto keyMaterial = platform::SettingsSaved::Saved;
    if (!m_keyMaterialStored && !m_keyMaterialInSettings) {
        // A store opened as found has none yet: its first save makes what a first start would have made.
        makeKeyMaterial();
    }
    if (!m_keyMaterialStored) {
        // The service may have made this account's registry hive since the store was opened.
        keyMaterial = syncSettings();
    }
    for (const ProfileInfoBase* profile : profiles) {
        QJsonObject entry;
        profile->saveProfile(entry);
        // A password saved under key material that is not stored could not be read at the next start.
        const auto* info = dynamic_cast<const ProfileInfo*>(profile);
        if (!m_keyMaterialStored && info != nullptr && entry.contains(passwordKey) && info->keepPassword &&
            !info->password.empty()) {
            // The entry's saved form becomes the undecryptable one read earlier, or the empty text
            // when there was none, so a new password is never written under unstored material.
            entry.insert(passwordKey, jsonText::fromLocal(info->unreadableSavedPassword()));
            withheld.push_back(info->name());
        }
        // Entries of administrator profiles are recorded by id, both so the credential map does
        // not repeat them and so the in-memory map can be refreshed below.
        if (entry.value(typeKey).toString() == jsonProfilePasswordType) {
            const std::string id = jsonText::member(entry, idKey);
            written.insert(id);
            current[id] = {jsonText::member(entry, loginKey), jsonText::member(entry, passwordKey),
                           memberBool(entry, keepPasswordKey)};
        }
        entries.append(entry);
    }
    // One entry per id: what a profile wrote itself is the newer. In the order of their ids, so that the same
    // credentials always give the same file.
    std::vector<const JsonProfilesCredentials::value_type*> rest;
    // Credentials whose administrator profile was not in the list are written from the map
    // unchanged.
    for (const auto& entry : credentials) {
        if (written.count(entry.first) == 0) {
            rest.push_back(&entry);
        }
    }
    std::sort(rest.begin(), rest.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* entry : rest) {
        const auto& [id, saved] = *entry;
        entries.append(QJsonObject{{typeKey, jsonProfilePasswordType},
                                   {loginKey, jsonText::fromLocal(saved.login)},
                                   {passwordKey, jsonText::fromLocal(saved.password)},
                                   {keepPasswordKey, saved.keepPassword},
                                   {idKey, jsonText::fromLocal(id)}});
    }
    // The map is updated after the entries are built, and only for ids written this time; ids that
    // came only from credentials keep their entries.
    for (auto& [id, saved] : current) {
        m_jsonProfilesCredentials[id] = std::move(saved);
    }
    // Records which names were withheld and whether the reason is a registry hive that has not
    // been made yet, as opposed to a failed write.
    m_withheld = {withheld, keyMaterial == platform::SettingsSaved::FolderNotMadeYet};
    if (!withheld.empty() && m_withheld.waiting) {
        logger->warn("Passwords of {} are not kept yet: the key material of saved passwords is stored once the service "
                     "has made this account's registry hive, at the account's next connection to it",
                     fmt::join(withheld, ", "));
    } else if (!withheld.empty()) {
        logger->error("Passwords of {} are not kept: the key material of saved passwords could not be stored in the "
                      "client settings",
                      fmt::join(withheld, ", "));
    }
    // Only the profiles member is replaced before the commit; other members read from the file are
    // written back as they were.
    profilesDocument.insert(profilesKey, entries);
    saveJsonConfigProfiles();
}

platform::SettingsSaved ProfileSettings::syncSettings() {
    // Only a Saved result, with material present in the settings, marks the material stored.
    // FolderNotMadeYet and Failed leave it pending for the next sync.
    const auto saved = platform::saveSettings(*settings);
    switch (saved) {
    case platform::SettingsSaved::Saved:
        if (m_keyMaterialInSettings && !m_keyMaterialStored) {
            m_keyMaterialStored = true;
            // Happens once, when the key material is first stored. A failure here is logged, but
            // the material still counts as stored.
            if (!platform::keepPrivateToUser(settings->fileName().toStdString())) {
                logger->error("Failed to make the settings file private: {}", settings->fileName());
            }
        }
        break;
    case platform::SettingsSaved::FolderNotMadeYet:
        // Logged only once per store, because each save retries while the hive is missing.
        if (!m_waitingForHiveLogged) {
            m_waitingForHiveLogged = true;
            logger->info("The client settings are stored once the service has made this account's registry hive, at "
                         "the account's next connection to it");
        }
        break;
    case platform::SettingsSaved::Failed:
        logger->error("Failed to write the client settings: {}", static_cast<int>(settings->status()));
        break;
    }
    return saved;
}

// Lets the caller retry writing the values held in memory and learn the result.
platform::SettingsSaved ProfileSettings::storePendingSettings() {
    return syncSettings();
}

// Sets only the given values and then writes once; an empty optional leaves that setting as it is.
platform::SettingsSaved ProfileSettings::storeLogSettings(std::optional<bool> logToFile,
                                                          std::optional<LogLevel> level) {
    if (logToFile) {
        settings->setValue(QStringLiteral("ClientEnableLogToFile"), *logToFile);
    }
    if (level) {
        settings->setValue(QStringLiteral("ClientLogLevel"),
                           jsonText::fromLocal(tavro_logger::logLevelToString(*level)));
    }
    return syncSettings();
}

void ProfileSettings::setEnableLogToFile(bool enabled) {
    settings->setValue(QStringLiteral("ClientEnableLogToFile"), enabled);
    syncSettings();
}

bool ProfileSettings::getEnableLogToFile() const {
    // false when the value was never set.
    return settings->value(QStringLiteral("ClientEnableLogToFile"), false).toBool();
}

void ProfileSettings::setLogLevel(LogLevel level) {
    settings->setValue(QStringLiteral("ClientLogLevel"), jsonText::fromLocal(tavro_logger::logLevelToString(level)));
    syncSettings();
}

LogLevel ProfileSettings::getLogLevel() const {
    const std::string name = StringHelper::fromQString(settings->value(QStringLiteral("ClientLogLevel")).toString());
    // A missing or unknown level name reads as info.
    return tavro_logger::logLevelFromString(name).value_or(LogLevel::info);
}

void ProfileSettings::setDefaultNgfwHost(const std::string& host) {
    settings->setValue(QStringLiteral("defaultNgfwHost"), jsonText::fromLocal(host));
    syncSettings();
}

std::string ProfileSettings::getDefaultNgfwHost() const {
    // The empty text when no host was set.
    return StringHelper::fromQString(settings->value(QStringLiteral("defaultNgfwHost")).toString());
}
