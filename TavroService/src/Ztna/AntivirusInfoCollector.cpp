/*
 * Gathers antivirus records from the Security Center product list, then refines each one by
 * vendor: Defender, Kaspersky, Dr.Web and COMODO readers overwrite name, version and day counts
 * from their own registry values, uninstall entries and files. collectAvInfo opens one
 * RegistryHold for the pass and hands it, with one reading of the clock, to a Refiner, so all
 * records of a collection share one hold and one now. Day counts stay -1 where nothing is read.
 */
#include "Ztna/AntivirusInfoCollector.h"

#include "Logger.h"
#include "Windows/RegistryHelper.h"
#include "Ztna/RegistryHold.h"
#include "platform/Accounts.h"
#include "platform/PeerFileTime.h"

#include <QDir>
#include <QFileInfo>
#include <QTimeZone>
#include <charconv>
#include <chrono>
#include <fmt/format.h>

namespace Ztna {

namespace {

const auto logger = tavro_logger::createLogger(__FILE__);

// Each subkey here is one listed product, whose DISPLAYNAME and STATE seed a record.
const QString securityCenterProducts =
    QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Security Center\\Provider\\Av");
// The native and the WOW6432Node uninstall lists are searched in this order.
const QString uninstallRoots[] = {
    QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"),
    QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"),
};
const QString defenderKey = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows Defender");
const QString defenderSignatures =
    QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows Defender\\Signature Updates");
const QString defenderScan = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows Defender\\Scan");
constexpr std::string_view kasperskyRoots[] = {"HKEY_LOCAL_MACHINE\\SOFTWARE\\KasperskyLab",
                                               "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\KasperskyLab"};
constexpr std::string_view drwebRoot = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Doctor Web";
constexpr std::string_view comodoRoots[] = {"HKEY_LOCAL_MACHINE\\SOFTWARE\\COMODO",
                                            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\COMODO"};

// Matched as case-insensitive parts of the listed name, localized forms included; any match sends
// the record to readDefender.
const QString defenderNames[] = {QStringLiteral("Microsoft Defender"), QStringLiteral("Windows Defender"),
                                 QStringLiteral("Защитник Windows"), QStringLiteral("Защитника Windows")};
constexpr std::string_view comodoProduct = "COMODO Antivirus";
constexpr std::string_view kesName = "Kaspersky Endpoint Security";
constexpr std::string_view kasperskyLab = "Kaspersky Lab";
constexpr std::string_view smallOffice = "Small Office Security";
// Only this bit of STATE is read: set means active.
constexpr uint32_t activeStateBit = 0x1000;
// One millisecond is 10000 ticks of 100 ns, and the integer division drops anything finer.
constexpr int64_t ticksPerMs = 10000;

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string local8(const QString& text) {
    return text.toLocal8Bit().toStdString();
}

// The view borrows the array's bytes, so the array must outlive the call, as the callers' locals
// do.
std::string_view bytesOf(const QByteArray& bytes) {
    return {bytes.constData(), static_cast<size_t>(bytes.size())};
}

QString qtext(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

class Refiner {
public:
    Refiner(RegistryHold& registry, QDateTime now)
        : m_registry(registry), m_nowUtc(now.toUTC()), m_nowLocal(now.toLocalTime()) {}

    // A Defender name returns before any uninstall lookup; any other name may first get its
    // version and install location from its uninstall entry, then the first vendor whose word the
    // name holds reads the rest. A name of no known vendor keeps only those values.
    void refine(AVInfo& record) const {
        const QString name = QString::fromLocal8Bit(record.name);
        for (const auto& defender : defenderNames) {
            if (name.contains(defender, Qt::CaseInsensitive)) {
                readDefender(record);
                return;
            }
        }
        // An empty name is kept out because an empty text is part of every subkey name, so the
        // first entry would always match.
        const std::string location = record.name.empty() ? std::string() : lookUpUninstallEntry(record);
        if (name.contains(u"kaspersky", Qt::CaseInsensitive)) {
            readKaspersky(record, location);
        } else if (name.contains(u"drweb", Qt::CaseInsensitive) || name.contains(u"doctor web", Qt::CaseInsensitive) ||
                   name.contains(u"dr.web", Qt::CaseInsensitive)) {
            readDrWeb(record, location);
        } else if (name.contains(u"comodo", Qt::CaseInsensitive)) {
            readComodo(record);
        }
    }

private:
    QVariant readValue(const QString& key, const QString& name) const { return m_registry.value(key, name); }

    std::string searchText(std::string_view root, std::string_view name) const {
        return local8(m_registry.search(qtext(root), qtext(name)).toString());
    }

    // daysTo counts the midnights passed, here in UTC: a moment late yesterday against now early
    // today gives 1, and no moment gives -1.
    int32_t utcDays(const std::optional<QDateTime>& moment) const {
        return moment ? static_cast<int32_t>(moment->toUTC().daysTo(m_nowUtc)) : -1;
    }

    // The seconds become local time and are set against local now, so the midnights are counted on
    // the local calendar.
    int32_t localDaysOfEpochSeconds(int64_t seconds) const {
        return static_cast<int32_t>(QDateTime::fromSecsSinceEpoch(seconds).daysTo(m_nowLocal));
    }

    // 100-nanosecond ticks since 1601-01-01T00:00 UTC.
    static QDateTime fromTicks(int64_t ticks) {
        return QDateTime(QDate(1601, 1, 1), QTime(0, 0), QTimeZone::utc()).addMSecs(ticks / ticksPerMs);
    }

    // The decimal number a value's text begins with (after white space, an optional sign); none, with a warn line
    // naming the value, for any other text or one beyond 64 bits.
    static std::optional<int64_t> number(const std::string& text, std::string_view root, std::string_view valueName) {
        size_t start = text.find_first_not_of(" \t\n\v\f\r");
        // std::from_chars takes no plus sign, so one is skipped unless a minus follows it: " +42"
        // reads 42, while "+-5" and a lone "+" fail.
        if (start != std::string::npos && text[start] == '+' && start + 1 < text.size() && text[start + 1] != '-') {
            ++start;
        }
        int64_t value = 0;
        if (start != std::string::npos) {
            // Only the start must be a number, so "12abc" reads 12; no digits or a value beyond
            // int64_t fails, and blank text reaches the warn line unparsed.
            const auto [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), value);
            if (error == std::errc()) {
                return value;
            }
        }
        logger->warn("Value {} under {} is not a decimal number: \"{}\"", valueName, root, text);
        return std::nullopt;
    }

    void readDefender(AVInfo& record) const {
        // The listed name gives way to one fixed name, and the version is cleared so only the
        // install folder can set it.
        record.name = fmt::format("{} : {}", "Microsoft", "Windows Defender");
        record.version.clear();
        const QString location = readValue(defenderKey, QStringLiteral("InstallLocation")).toString();
        if (!location.isEmpty()) {
            // The version is the install path's last part, cut at its last dash: a last part
            // 1.2.3-0 gives 1.2.3, and one with no dash stays whole.
            QStringList parts = location.split(u'\\', Qt::SkipEmptyParts);
            if (parts.isEmpty()) {
                parts = location.split(u'/', Qt::SkipEmptyParts);
            }
            if (!parts.isEmpty()) {
                QString version = parts.last();
                if (const auto dash = version.lastIndexOf(u'-'); dash >= 0) {
                    version.truncate(dash);
                }
                record.version = local8(version);
            }
        }
        // Both counts come from binary values read as file times by the helper; when it yields no
        // moment the count is -1.
        const auto ticksOf = [this](const QString& key, const QString& name) {
            const QByteArray bytes = readValue(key, name).toByteArray();
            return utcDays(RegistryHelper::instance()->fromRegBinaryFileTime(bytesOf(bytes)));
        };
        record.lastUpdateDays = ticksOf(defenderSignatures, QStringLiteral("SignaturesLastUpdated"));
        record.lastScanDays = ticksOf(defenderScan, QStringLiteral("LastScanRun"));
    }

    // The product's uninstall entry: its version goes into the record; its install location is returned.
    std::string lookUpUninstallEntry(AVInfo& record) const {
        const QString name = QString::fromLocal8Bit(record.name);
        for (const auto& root : uninstallRoots) {
            for (const auto& subkey : m_registry.childGroups(root)) {
                const QString entry = root + u'\\' + subkey;
                // The match is a case-sensitive part of the subkey name or DisplayName, and the
                // first entry found wins; none leaves the version as it was and returns an empty
                // location, which the vendor readers take as any place.
                if (subkey.contains(name) ||
                    readValue(entry, QStringLiteral("DisplayName")).toString().contains(name)) {
                    record.version = local8(readValue(entry, QStringLiteral("DisplayVersion")).toString());
                    return local8(readValue(entry, QStringLiteral("InstallLocation")).toString());
                }
            }
        }
        return {};
    }

    void readKaspersky(AVInfo& record, const std::string& location) const {
        // Each root that passes overwrites the record, so the last passing root decides.
        for (const auto root : kasperskyRoots) {
            const std::string productPath = searchText(root, "Ins_ProductPath");
            std::string name = searchText(root, "environment/ProductName");
            // A root holds the product only when it has one and it lies where the product is installed: the other
            // root must not wipe the name or the days.
            const bool hasProduct = !productPath.empty() || !name.empty();
            // Without an uninstall location any root passes; with one, the root's product path
            // must contain it.
            const bool here = location.empty() || (!productPath.empty() && contains(productPath, location));
            if (!hasProduct || !here) {
                continue;
            }
            // The Endpoint name is cut to its short form, then the vendor is prefixed unless
            // present: "Kaspersky Small Office Security" becomes "Kaspersky Lab : Kaspersky Small
            // Office Security".
            if (contains(name, kesName)) {
                name = std::string(kesName);
            }
            if (!contains(name, kasperskyLab)) {
                name = fmt::format("{} : {}", kasperskyLab, name);
            }
            record.name = name;
            if (contains(name, kesName)) {
                readKasperskyEndpoint(record, root);
            } else {
                readKasperskyOther(record, root);
            }
        }
    }

    // Endpoint values are epoch seconds counted in local days, and the version read here replaces
    // the uninstall one even when empty.
    void readKasperskyEndpoint(AVInfo& record, std::string_view root) const {
        const auto localDays = [&](std::string_view valueName) {
            const std::string text = searchText(root, valueName);
            if (text.empty()) {
                return -1;
            }
            const auto seconds = number(text, root, valueName);
            return seconds ? localDaysOfEpochSeconds(*seconds) : -1;
        };
        record.lastUpdateDays = localDays("LastSuccessfulUpdate");
        record.lastScanDays = localDays("LastSuccessfulFullScan");
        record.version = searchText(root, "Ins_ProductVersion");
    }

    // These values are 100-ns ticks counted in UTC days; only a Small Office name takes its
    // version from here, any other keeps the uninstall version.
    void readKasperskyOther(AVInfo& record, std::string_view root) const {
        const auto tickDays = [&](std::string_view valueName) {
            const std::string text = searchText(root, valueName);
            if (text.empty()) {
                return -1;
            }
            const auto ticks = number(text, root, valueName);
            return ticks ? utcDays(fromTicks(*ticks)) : -1;
        };
        record.lastUpdateDays = tickDays("LastSuccessfulUpdate");
        record.lastScanDays = tickDays("LastScanStopTime");
        if (contains(record.name, smallOffice)) {
            record.version = searchText(root, "ProductVersion");
        }
    }

    void readDrWeb(AVInfo& record, const std::string& location) const {
        const std::string installPath = searchText(drwebRoot, "InstalledComponents/InstallPath");
        // With a known uninstall location not under Dr.Web's install path, the record is left
        // untouched, name included.
        if (!location.empty() && !contains(installPath, location)) {
            return;
        }
        record.name = fmt::format("{} : {}", "DrWeb", record.name);
        // The update age comes from the binary vdbbdtime stamp when present, else from the oldest
        // database file.
        const QVariant stamp = m_registry.search(
            qtext(drwebRoot), QStringLiteral("Scanning Engine/Machine/DrWebEngine/Settings/Scan/vdbbdtime"));
        if (stamp.isValid()) {
            const QByteArray bytes = stamp.toByteArray();
            record.lastUpdateDays =
                utcDays(RegistryHelper::instance()->fromRegBinaryEpochTimeInSeconds(bytesOf(bytes)));
        } else {
            record.lastUpdateDays =
                oldestDatabaseDays(searchText(drwebRoot, "Scanning Engine/Machine/DrWebEngine/Settings/Scan/VdbPath"));
        }
        auto* helper = RegistryHelper::instance();
        // The scan age is the modification time of dwscanner.log in the profile folder found under
        // the stored user's hive; no profile or no time leaves -1.
        const std::string sid = helper->getUserSidFromStore();
        const std::string userRoot = helper->getRegistryCurrentUserPath(sid);
        const std::string profile = searchText(userRoot, "USERPROFILE");
        record.lastScanDays = -1;
        if (!profile.empty()) {
            const QString log =
                QDir(QString::fromLocal8Bit(profile)).filePath(QStringLiteral("Doctor Web/dwscanner.log"));
            // The folder is the hive account's word, and may be any place it controls (one that never answers, a
            // link to what only root may see): only that account looks, under a deadline.
            const auto modified = platform::peerFileModificationTime(hiveAccount(sid), log.toStdString());
            if (modified) {
                // The file time passes through epoch milliseconds into a UTC QDateTime so it is
                // counted like the other UTC readings.
                const auto ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(modified->time_since_epoch()).count();
                record.lastScanDays = utcDays(QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()));
            }
        }
    }

    // The account whose hive a stored SID names (none stored: this process's own), root for a SID without one.
    static uid_t hiveAccount(const std::string& sid) {
        if (sid.empty()) {
            return platform::accounts::currentAccount().uid.value_or(0);
        }
        return platform::accounts::uidForSid(sid).value_or(0);
    }

    int32_t oldestDatabaseDays(const std::string& folder) const {
        if (folder.empty()) {
            return -1;
        }
        const QDir dir(QString::fromLocal8Bit(folder));
        if (!dir.exists()) {
            return -1;
        }
        // Sorted by time and reversed, the first entry is the least recently modified .vdb file,
        // giving the largest age; links are skipped, and an empty name, a missing folder or no
        // such file gives -1.
        const auto files =
            dir.entryInfoList({QStringLiteral("*.vdb")}, QDir::Files | QDir::NoSymLinks, QDir::Time | QDir::Reversed);
        return files.isEmpty() ? -1 : utcDays(files.first().lastModified());
    }

    void readComodo(AVInfo& record) const {
        // Both counts are reset, then each root sets what it holds: a later root overrides an
        // earlier one, an unreadable number sets -1, and a missing value keeps the earlier
        // reading.
        record.lastUpdateDays = -1;
        record.lastScanDays = -1;
        for (const auto root : comodoRoots) {
            const auto apply = [&](std::string_view valueName, int32_t& days) {
                const std::string text = searchText(root, valueName);
                if (text.empty()) {
                    return;
                }
                const auto seconds = number(text, root, valueName);
                days = seconds ? localDaysOfEpochSeconds(*seconds) : -1;
            };
            apply("AvDbUpdateDate", record.lastUpdateDays);
            apply("Scan.{F140D794-60B6-4F00-9235-D6457AA25B22}", record.lastScanDays);
        }
    }

    // Held by reference, so a Refiner must not outlive its RegistryHold, as in collectAvInfo where
    // both are locals.
    RegistryHold& m_registry;
    QDateTime m_nowUtc;
    QDateTime m_nowLocal;
};

// Security Center's products, with the COMODO name taken from its uninstall entry.
void listSecurityCenterProducts(RegistryHold& registry, QList<QSharedPointer<AVInfo>>& list) {
    for (const auto& product : registry.childGroups(securityCenterProducts)) {
        const QString key = securityCenterProducts + u'\\' + product;
        auto record = QSharedPointer<AVInfo>::create();
        record->name = local8(registry.value(key, QStringLiteral("DISPLAYNAME")).toString());
        // Only an exact COMODO Antivirus name is replaced, by the DisplayName of each uninstall
        // entry containing COMODO (case-sensitive), so the last such entry across both roots wins.
        if (record->name == comodoProduct) {
            for (const auto& root : uninstallRoots) {
                for (const auto& subkey : registry.childGroups(root)) {
                    const QString displayName =
                        registry.value(root + u'\\' + subkey, QStringLiteral("DisplayName")).toString();
                    if (displayName.contains(u"COMODO")) {
                        record->name = local8(displayName);
                    }
                }
            }
        }
        record->active = (registry.value(key, QStringLiteral("STATE")).toUInt() & activeStateBit) != 0;
        list.append(record);
    }
}

} // namespace

AntivirusInfoCollector::AntivirusInfoCollector(Clock now) : m_now(std::move(now)) {
    // Without a clock the current UTC time is used; a given clock lets the day counts be measured
    // against a fixed moment.
    if (!m_now) {
        m_now = [] { return QDateTime::currentDateTimeUtc(); };
    }
}

void AntivirusInfoCollector::collectAvInfo(QList<QSharedPointer<AVInfo>>& list) {
    RegistryHold registry; // each hive file is read once per collection
    listSecurityCenterProducts(registry, list);
    const Refiner refiner(registry, m_now());
    // Records already in the list before the call are refined along with the new ones.
    for (const auto& record : list) {
        refiner.refine(*record);
    }
}

} // namespace Ztna
