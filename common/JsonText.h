#pragma once

#include "StringHelper.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <string>
#include <string_view>

// Texts of the client's profile file pass between std::string and JSON values in the local 8-bit code page.
namespace jsonText {

inline QString fromLocal(std::string_view text) {
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

// The member's text; empty when absent or not a string.
inline std::string member(const QJsonObject& object, const QString& key) {
    return StringHelper::fromQString(object.value(key).toString());
}

} // namespace jsonText
