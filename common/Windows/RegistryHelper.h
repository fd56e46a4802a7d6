#pragma once

#include <QDateTime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// The identity of the user whose client is connected to the service (kept in memory only), and registry
// helpers that work for that user.
class RegistryHelper {
public:
    enum class UserPathType : int { ToCurrentUserPath = 0, ToUsersSidPath = 1 };

    static constexpr std::string_view currentUserRoot = "HKEY_CURRENT_USER";
    static constexpr std::string_view usersRoot = "HKEY_USERS";

    static RegistryHelper* instance();

    // The store is written on the event-loop thread and read on pool threads: every access takes its lock and
    // the getters return copies.
    void setUserSidToStore(std::string_view sid);
    void setUserSessionIdToStore(long long sessionId);
    std::string getUserSidFromStore() const;
    // Throws "storedSerssionId is not filled-in" while none is stored.
    long long getUserSessionIdFromStore() const;

    // "HKEY_CURRENT_USER" for an empty SID, else "HKEY_USERS\<sid>".
    std::string getRegistryCurrentUserPath(std::string_view sid) const;
    std::string convertRegistryUserPath(std::string_view path, UserPathType type) const;

    unsigned long getLoggedUserSessionId() const;
    std::string getLoggedUserSid() const;

    // The first value below the key whose path (relative to the key, "/"-separated) ends with the name.
    std::string registrySearchValue(std::string_view root, std::string_view name) const;

    // Registry time values, shown in local time. Fewer than 8 bytes give no value.
    std::optional<QDateTime> fromRegBinaryEpochTimeInSeconds(std::string_view bytes) const;
    // A FILETIME: 100-nanosecond ticks since 1601-01-01T00:00 UTC.
    std::optional<QDateTime> fromRegBinaryFileTime(std::string_view bytes) const;

private:
    RegistryHelper() = default;

    mutable std::mutex mutex;
    std::string storedUserSid;
    long long storedSessionId = 0;
};
