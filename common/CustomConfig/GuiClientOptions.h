#pragma once

#include "JsonConfig.h"

namespace CustomConfig {

// The administrator's restrictions of the tray client ("gui_client_options").
class GuiClientOptions : public JsonConfig {
public:
    // Problems move to the end of parentErrors before the constructor returns.
    GuiClientOptions(const QJsonObject& object, std::list<std::string>& parentErrors, bool validating);

    bool isDenySaveProfilePassword() const { return m_denySaveProfilePassword; }
    bool isDenyCreateProfiles() const { return m_denyCreateProfiles; }

    QJsonObject toJson(JsonReplacementOption option) const override;

private:
    bool m_denySaveProfilePassword = false;
    bool m_denyCreateProfiles = false;
};

} // namespace CustomConfig
