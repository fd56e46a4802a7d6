#pragma once

#include "CustomConfig/ProfileConfig.h"

#include <QJsonObject>
#include <QObject>
#include <memory>
#include <string>
#include <string_view>

// A way of connecting to the gateway as the client's pages see it. Each profile writes itself into one object of
// the client's profile file and tells whether it holds enough to start an authorization.
class ProfileInfoBase : public QObject {
    Q_OBJECT

public:
    // Where a profile came from, as the client reads origin.
    static constexpr int originNone = 0;
    static constexpr int originAdministrator = 1;
    static constexpr int originStore = 2;

    ProfileInfoBase(std::string_view login, std::string_view host, bool autoConnect, QObject* parent = nullptr);
    // Keeps a copy of the administrator record: host from its data, auto-connect and name from the record.
    explicit ProfileInfoBase(const CustomConfig::ProfileConfig& record);
    ~ProfileInfoBase() override;

    const std::string& name() const { return m_name; }
    void setName(std::string_view name);

    virtual void saveProfile(QJsonObject& json) const = 0;
    virtual bool isValid() const = 0;

    std::string login;
    std::string host;
    bool autoConnect = false;
    int origin = originNone;
    // The administrator record the profile was built from; null for a profile the user made.
    std::unique_ptr<CustomConfig::ProfileConfig> config;

Q_SIGNALS:
    void nameChanged(const std::string& name);

protected:
    // "type", "login", "host" and "autoConnect".
    void saveBaseProfile(QJsonObject& json, std::string_view type) const;

private:
    std::string m_name;
};
