#pragma once

#include "JsonConfig.h"
#include "ProfileData.h"
#include "ProfileOptions.h"

#include <memory>
#include <string>
#include <string_view>

namespace CustomConfig {

// One administrator profile of a profile-list configuration.
class ProfileConfig : public JsonConfig {
public:
    enum class Source : int { Unknown = 0, Json = 1, User = 2 };

    // Problems move to the end of parentErrors before the constructor returns.
    ProfileConfig(const QJsonObject& object, std::list<std::string>& parentErrors, bool validating);
    // Deep copy; the copy's own error list starts empty.
    ProfileConfig(const ProfileConfig& other);
    ProfileConfig& operator=(const ProfileConfig&) = delete;
    ~ProfileConfig() override;

    std::string_view name() const { return m_name; }
    // Braced lower-case GUID text; empty when the given one was refused.
    std::string_view id() const { return m_id; }
    Source source() const { return m_source; }

    // False when the options were not built.
    bool isAutoSelect() const;
    bool isAutoConnect() const;
    bool isReadOnly() const;

    // Null when no data object was built.
    const ProfileData* data() const { return m_data.get(); }

    // {"id", "name", "source", "profile_options", "data"}; a sub-object that was not built is left out.
    QJsonObject toJson(JsonReplacementOption option) const override;

private:
    void parseId(const QJsonObject& object);
    void parseSource(const QJsonObject& object);
    void parseName(const QJsonObject& object);
    void parseOptions(const QJsonObject& object);
    void parseData(const QJsonObject& object);
    void validatePasswordProfile();

    std::string m_name;
    std::string m_id;
    Source m_source = Source::Unknown;
    std::unique_ptr<ProfileData> m_data;
    std::unique_ptr<ProfileOptions> m_options;
};

} // namespace CustomConfig
