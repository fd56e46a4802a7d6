/*
 * Deletes Windows network-list profiles whose Description value contains a byte pattern. It opens
 * the Profiles key through QSettings and first collects the names of matching subkeys over the
 * whole enumeration. Only then does it remove them one by one, so nothing changes under the key
 * while its children are still being read.
 */
#include "Wireguard/Windows/NetworkProfiles_Windows.h"

#include "Exception.h"
#include "Logger.h"
#include "platform/Registry.h"

#include <QStringList>
#include <vector>

TAVRO_UNIT_LOGGER(logger);

namespace {
constexpr const char* profilesPath =
    R"(HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion\NetworkList\Profiles)";
}

bool deleteRegistryNetworkProfilesByDescription(std::string_view pattern) {
    logger->trace("deleteRegistryNetworkProfilesByDescription");
    if (pattern.empty()) {
        throw tavro::Exception("deleteRegistryNetworkProfilesByDescription() called with empty pattern");
    }
    const auto profiles = platform::openRegistryPath(QString::fromLatin1(profilesPath));
    if (!profiles || profiles->status() != QSettings::NoError) {
        logger->warn("RegOpenKeyExA() failed: {}", profiles ? static_cast<int>(profiles->status()) : -1);
        return false;
    }

    // The pattern is compared as raw bytes against the description converted to the local 8-bit
    // code page, so matching is byte-exact and case-sensitive.
    const QByteArray needle(pattern.data(), static_cast<qsizetype>(pattern.size()));
    std::vector<QString> matches;
    // A profile whose description cannot be read is skipped; the enumeration goes on with the next one.
    for (const QString& name : profiles->childGroups()) {
        profiles->beginGroup(name);
        const QVariant description = profiles->value("Description");
        profiles->endGroup();
        const bool isText = description.typeId() == QMetaType::QString;
        const QByteArray bytes = isText ? description.toString().toLocal8Bit() : QByteArray();
        if (!isText || bytes.isEmpty()) {
            // The first number logged is 0 when a value exists but is not text or is empty, and 2
            // when there is no Description value at all.
            logger->warn("RegQueryValueExA() failed {}. Description size: {}", description.isValid() ? 0 : 2,
                         bytes.size());
            continue;
        }
        if (bytes.contains(needle)) {
            matches.push_back(name);
        }
    }

    bool result = true;
    for (const QString& name : matches) {
        profiles->remove(name);
        profiles->sync();
        // A failed deletion does not stop the loop: the remaining matches are still tried, and the
        // result only records that at least one failed.
        if (profiles->status() != QSettings::NoError) {
            logger->debug("RegDeleteKeyA() failed: {}", static_cast<int>(profiles->status()));
            result = false;
        }
    }
    return result;
}
