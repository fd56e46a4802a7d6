/*
 * Holds, under one mutex, the SID and session id of the user whose client is connected, and
 * converts registry paths between the current-user root and that user's HKEY_USERS subtree. It
 * also looks up values under a registry key by path suffix and decodes 8-byte registry time
 * values. The single instance is a function-local static.
 */
#include "Windows/RegistryHelper.h"

#include "Exception.h"
#include "platform/Accounts.h"
#include "platform/Registry.h"
#include "platform/Sessions.h"

#include <QTimeZone>
#include <algorithm>
#include <cstring>

namespace {

constexpr size_t timeValueSize = 8;

// Reads the first eight bytes as a little-endian integer and ignores any further bytes; bytes 01
// 02 followed by six zero bytes give 0x0201, which is 513.
std::optional<int64_t> littleEndian64(std::string_view bytes) {
    if (bytes.size() < timeValueSize) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < timeValueSize; ++i) {
        value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    }
    return static_cast<int64_t>(value);
}

} // namespace

// Created on first call, and the language makes that creation happen once even when threads race.
RegistryHelper* RegistryHelper::instance() {
    static RegistryHelper helper;
    return &helper;
}

void RegistryHelper::setUserSidToStore(std::string_view sid) {
    std::lock_guard lock(mutex);
    storedUserSid = sid;
}

void RegistryHelper::setUserSessionIdToStore(long long sessionId) {
    std::lock_guard lock(mutex);
    storedSessionId = sessionId;
}

std::string RegistryHelper::getUserSidFromStore() const {
    std::lock_guard lock(mutex);
    return storedUserSid;
}

long long RegistryHelper::getUserSessionIdFromStore() const {
    std::lock_guard lock(mutex);
    // Zero marks that no session id has been stored.
    if (storedSessionId == 0) {
        throw tavro::Exception("storedSerssionId is not filled-in");
    }
    return storedSessionId;
}

std::string RegistryHelper::getRegistryCurrentUserPath(std::string_view sid) const {
    if (sid.empty()) {
        return std::string(currentUserRoot);
    }
    return std::string(usersRoot) + "\\" + std::string(sid);
}

// With a stored SID, a path under HKEY_USERS\<sid> maps to the same path under HKEY_CURRENT_USER
// and back, by a case-sensitive text prefix. For example, HKEY_USERS\<sid>\Software becomes
// HKEY_CURRENT_USER\Software. Without a stored SID, or without a prefix match, the path comes back
// unchanged.
std::string RegistryHelper::convertRegistryUserPath(std::string_view path, UserPathType type) const {
    const std::string sid = getUserSidFromStore();
    if (sid.empty()) {
        return std::string(path);
    }
    const std::string usersPath = getRegistryCurrentUserPath(sid);
    switch (type) {
    case UserPathType::ToCurrentUserPath:
        if (path.starts_with(usersPath)) {
            return std::string(currentUserRoot) + std::string(path.substr(usersPath.size()));
        }
        break;
    case UserPathType::ToUsersSidPath:
        if (path.starts_with(currentUserRoot)) {
            return usersPath + std::string(path.substr(currentUserRoot.size()));
        }
        break;
    }
    return std::string(path);
}

unsigned long RegistryHelper::getLoggedUserSessionId() const {
    // The service asks the same question about this process: both sides give the same answer.
    return platform::sessions::currentSessionId();
}

std::string RegistryHelper::getLoggedUserSid() const {
    return platform::accounts::currentAccount().sid;
}

std::string RegistryHelper::registrySearchValue(std::string_view root, std::string_view name) const {
    const auto settings =
        platform::openRegistryPath(QString::fromLocal8Bit(root.data(), static_cast<qsizetype>(root.size())));
    // Both the name and each key path use "/" as separator, so a name written with either
    // separator matches.
    std::string suffix(name);
    std::replace(suffix.begin(), suffix.end(), '\\', '/');
    // Keys are tried in the order allKeys gives them, and the first match wins; no match gives the
    // empty text.
    for (const auto& key : settings->allKeys()) {
        std::string path = key.toLocal8Bit().toStdString();
        std::replace(path.begin(), path.end(), '\\', '/');
        if (path.ends_with(suffix)) {
            return settings->value(key).toString().toLocal8Bit().toStdString();
        }
    }
    return {};
}

std::optional<QDateTime> RegistryHelper::fromRegBinaryEpochTimeInSeconds(std::string_view bytes) const {
    const auto seconds = littleEndian64(bytes);
    if (!seconds) {
        return std::nullopt;
    }
    // The seconds count from the Unix epoch in UTC.
    return QDateTime::fromSecsSinceEpoch(*seconds, QTimeZone::utc()).toLocalTime();
}

std::optional<QDateTime> RegistryHelper::fromRegBinaryFileTime(std::string_view bytes) const {
    const auto ticks = littleEndian64(bytes);
    if (!ticks) {
        return std::nullopt;
    }
    const QDateTime origin(QDate(1601, 1, 1), QTime(0, 0), QTimeZone::utc());
    // 10,000 ticks make a millisecond, so an integer division drops any part of a millisecond
    // below it.
    return origin.addMSecs(*ticks / 10000).toLocalTime();
}
