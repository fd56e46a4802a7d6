/*
 * Loads the firewall policy store once, when opened, and answers from that loaded state: whether
 * the firewall is on for some current profile, and the product version rewritten as four decimal
 * parts.
 */
#include "Ztna/WinCOMDataSource.h"

#include "Exception.h"
#include "Logger.h"

#include <QStringList>
#include <algorithm>

namespace Ztna {

namespace {

const auto logger = tavro_logger::createLogger("firewallInfoHelper");

constexpr int32_t profileTypes[] = {1, 2, 4}; // domain, private, public
constexpr int versionParts = 4;
constexpr uint32_t versionPartMax = 0xFFFF;

} // namespace

std::optional<WinCOMDataSource> WinCOMDataSource::open() {
    WinCOMDataSource source;
    // A store that fails to load yields no source, so a caller never holds one with an unloaded
    // policy.
    if (source.m_policy.load() != platform::hresult::Ok) {
        return std::nullopt;
    }
    return source;
}

bool WinCOMDataSource::isActiveInfo() {
    int32_t current = 0;
    if (m_policy.currentProfileTypes(current) != platform::hresult::Ok) {
        throw tavro::Exception("Unable to get current profile types");
    }
    bool active = false;
    for (const int32_t profile : profileTypes) {
        // Profiles absent from the current mask are skipped. For example, current 6 checks profile
        // 2, then profile 4, and stops at the first one enabled.
        if ((current & profile) == 0) {
            continue;
        }
        bool enabled = false;
        if (m_policy.firewallEnabled(profile, enabled) != platform::hresult::Ok) {
            throw tavro::Exception("Unable to get firewall enabled for profile type");
        }
        if (enabled) {
            active = true;
            break;
        }
    }
    logger->debug("Current Windows firewall: active={}, types={}", active ? 1 : 0, static_cast<uint32_t>(current));
    return active;
}

std::string WinCOMDataSource::getVersionInfo() const {
    std::string stored;
    if (m_policy.productVersion(stored) != platform::hresult::Ok) {
        throw tavro::Exception("Unable to query version info");
    }
    const QStringList parts = QString::fromStdString(stored).split(u'.');
    // Exactly four dot-separated parts are required, so "10.0.1" and "10.0.1.2.3" both throw.
    if (parts.size() != versionParts) {
        throw tavro::Exception("Unable to query version info");
    }
    QStringList numbers;
    for (const QString& part : parts) {
        // Each part must be non-empty and made only of ASCII digits before it is parsed.
        bool ok =
            !part.isEmpty() && std::all_of(part.begin(), part.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
        const uint value = ok ? part.toUInt(&ok) : 0;
        // A digit run too long for a uint fails toUInt, and a value above 0xFFFF is refused too,
        // so "1.65536.0.0" throws.
        if (!ok || value > versionPartMax) {
            throw tavro::Exception("Unable to query version info");
        }
        numbers += QString::number(value);
    }
    return numbers.join(u'.').toStdString();
}

} // namespace Ztna
