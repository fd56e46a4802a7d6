/*
 * Builds one profile from its JSON object: after the key test, it reads the id, source, name,
 * options and data in that order, then checks a password profile against its options. Each step
 * records problems in the object's own m_errors. ProfileOptions and the ProfileData subclasses
 * receive m_errors as their parent list, so their problems join this profile's. The constructor's
 * last step moves all of them to the caller's list. The "type" text of the data object selects the
 * ProfileData subclass, and toJson writes the same keys back from the parsed fields.
 */
#include "ProfileConfig.h"

#include "Logger.h"
#include "ProfileDeviceVPNData.h"
#include "ProfilePasswordData.h"
#include "StringHelper.h"

#include <QUuid>

namespace CustomConfig {

// The logger used by this unit's reportProblem calls and warnings.
TAVRO_UNIT_LOGGER(logger);

namespace {
// "id" is allowed but not required, because parseId generates one when it is missing.
const KeySet allowedKeys{"id", "name", "source", "profile_options", "data"};
const KeySet requiredKeys{"name", "source", "profile_options", "data"};
} // namespace

ProfileConfig::ProfileConfig(const QJsonObject& object, std::list<std::string>& parentErrors, bool validating)
    : JsonConfig(validating) {
    // When the key test fails, no field is read: the profile keeps an empty name and id, an
    // Unknown source, and null options and data.
    if (passesKeyTests(object, allowedKeys, requiredKeys)) {
        parseId(object);
        parseSource(object);
        parseName(object);
        parseOptions(object);
        parseData(object);
        // Must run after parseOptions and parseData, since it reads both m_data and the
        // auto-connect option.
        validatePasswordProfile();
    }
    // Runs whether or not the key test passed, so key problems also reach the caller.
    moveErrorsTo(parentErrors);
}

// The data goes through the virtual copy(), which keeps the subclass and its extra fields (login,
// device-VPN switch); the options are copied by value.
ProfileConfig::ProfileConfig(const ProfileConfig& other)
    : JsonConfig(other.m_validating), m_name(other.m_name), m_id(other.m_id), m_source(other.m_source),
      m_data(other.m_data ? other.m_data->copy() : nullptr),
      m_options(other.m_options ? std::make_unique<ProfileOptions>(*other.m_options) : nullptr) {}

ProfileConfig::~ProfileConfig() = default;

// With null options (for example, when "profile_options" was not an object), all three flags read
// false.
bool ProfileConfig::isAutoSelect() const {
    return m_options && m_options->isAutoSelect();
}

bool ProfileConfig::isAutoConnect() const {
    return m_options && m_options->isAutoConnect();
}

bool ProfileConfig::isReadOnly() const {
    return m_options && m_options->isReadOnly();
}

void ProfileConfig::parseId(const QJsonObject& object) {
    // A fresh random UUID is made on each parse, so the same document loaded twice gives this
    // profile two different ids.
    if (!object.contains(QStringLiteral("id"))) {
        m_id = StringHelper::fromQString(QUuid::createUuid().toString(QUuid::WithBraces));
        logger->warn("Generated uuid for profile config: {}", m_id);
        return;
    }
    const QJsonValue value = object.value(QStringLiteral("id"));
    // A non-string id leaves m_id empty, as it was constructed.
    if (!value.isString()) {
        reportProblem(*logger, "\"id\" is not a string");
        return;
    }
    // Braces and letter case do not make two ids different.
    const QUuid uuid = QUuid::fromString(value.toString());
    // Text that QUuid cannot parse yields a null uuid; clearing m_id makes id() report the refusal
    // as empty.
    if (uuid.isNull()) {
        reportProblem(*logger, "\"id\" is not a guid");
        m_id.clear();
        return;
    }
    // Stored in one braced form, so two spellings of the same GUID compare equal as strings.
    m_id = StringHelper::fromQString(uuid.toString(QUuid::WithBraces));
}

// Case-insensitive, so "JSON" and "Json" both give Json; any other string gives Unknown with no
// problem reported, and only a non-string is reported.
void ProfileConfig::parseSource(const QJsonObject& object) {
    const QJsonValue value = object.value(QStringLiteral("source"));
    if (!value.isString()) {
        reportProblem(*logger, "\"source\" is not a string");
        return;
    }
    const std::string text = StringHelper::fromQString(value.toString());
    if (StringHelper::caseInsensitiveCompare(text, "json") == 0) {
        m_source = Source::Json;
    } else if (StringHelper::caseInsensitiveCompare(text, "user") == 0) {
        m_source = Source::User;
    } else {
        m_source = Source::Unknown;
    }
}

// A non-string name is reported and leaves m_name empty.
void ProfileConfig::parseName(const QJsonObject& object) {
    const QJsonValue value = object.value(QStringLiteral("name"));
    if (value.isString()) {
        m_name = StringHelper::fromQString(value.toString());
    } else {
        reportProblem(*logger, "\"name\" is not a string");
    }
}

// Any problems ProfileOptions finds land in m_errors and leave with this profile's own problems in
// the constructor.
void ProfileConfig::parseOptions(const QJsonObject& object) {
    const QJsonValue value = object.value(QStringLiteral("profile_options"));
    if (value.isObject()) {
        m_options = std::make_unique<ProfileOptions>(value.toObject(), m_errors, m_validating);
    } else {
        reportProblem(*logger, "\"profile_options\" is not a JSON object");
    }
}

// For example, "type": "device" builds ProfileDeviceVPNData, while "terminal" and "undefined" have
// no branch and are reported as unknown. The data object is built only when "type" matches one of
// the three texts exactly.
void ProfileConfig::parseData(const QJsonObject& object) {
    const QJsonValue value = object.value(QStringLiteral("data"));
    if (!value.isObject()) {
        reportProblem(*logger, "\"data\" is not a JSON object");
        return;
    }
    const QJsonObject data = value.toObject();
    if (!data.contains(QStringLiteral("type"))) {
        reportProblem(*logger, "\"type\" not found");
        return;
    }
    const QJsonValue type = data.value(QStringLiteral("type"));
    if (!type.isString()) {
        reportProblem(*logger, "\"type\" is not a string");
        return;
    }
    const std::string text = StringHelper::fromQString(type.toString());
    // Letter case matters here, unlike "source".
    if (text == profileTypeToString(ProfileData::ProfileType::Password)) {
        m_data = std::make_unique<ProfilePasswordData>(data, m_errors, m_validating);
    } else if (text == profileTypeToString(ProfileData::ProfileType::SSO)) {
        m_data = std::make_unique<ProfileSSOData>(data, m_errors, m_validating);
    } else if (text == profileTypeToString(ProfileData::ProfileType::Device)) {
        m_data = std::make_unique<ProfileDeviceVPNData>(data, m_errors, m_validating);
    } else {
        reportProblem(*logger, fmt::format("Unknown profile type: \"{}\"", text));
    }
}

// Runs only for Password data. The two checks are independent, so one profile can get two
// problems. ProfileData leaves the server empty when "server" is not a string, so such a profile
// is reported again here.
void ProfileConfig::validatePasswordProfile() {
    if (!m_data || m_data->type() != ProfileData::ProfileType::Password) {
        return;
    }
    const std::string_view typeText = profileTypeToString(m_data->type());
    if (isAutoConnect()) {
        reportProblem(
            *logger,
            fmt::format("It is not possible to use autoconnect for \"{} type\" profile. Profile name is \"{}\"",
                        typeText, m_name));
    }
    if (m_data->server().empty()) {
        reportProblem(
            *logger,
            fmt::format("It is not possible to use \"{} type\" profile without server set. Profile name is \"{}\"",
                        typeText, m_name));
    }
}

// An Unknown source is written as an empty string, which a later parse reads back as Unknown
// without a problem.
QJsonObject ProfileConfig::toJson(JsonReplacementOption option) const {
    QString source;
    if (m_source == Source::Json) {
        source = QStringLiteral("json");
    } else if (m_source == Source::User) {
        source = QStringLiteral("user");
    }
    QJsonObject json{{QStringLiteral("id"), QString::fromLocal8Bit(m_id)},
                     {QStringLiteral("name"), QString::fromLocal8Bit(m_name)},
                     {QStringLiteral("source"), source}};
    if (m_options) {
        json.insert(QStringLiteral("profile_options"), m_options->toJson(option));
    }
    if (m_data) {
        json.insert(QStringLiteral("data"), m_data->toJson(option));
    }
    return json;
}

} // namespace CustomConfig
