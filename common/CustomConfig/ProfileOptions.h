#pragma once

#include "JsonConfig.h"

namespace CustomConfig {

// The "profile_options" of a profile: how the tray client offers it.
class ProfileOptions : public JsonConfig {
public:
    ProfileOptions(const QJsonObject& object, std::list<std::string>& parentErrors, bool validating);

    bool isAutoSelect() const { return m_autoSelect; }
    bool isAutoConnect() const { return m_autoConnect; }
    bool isReadOnly() const { return m_readOnly; }

    QJsonObject toJson(JsonReplacementOption option) const override;

private:
    bool m_autoSelect = false;
    bool m_autoConnect = false;
    bool m_readOnly = false;
};

} // namespace CustomConfig
