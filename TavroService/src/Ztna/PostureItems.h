#pragma once

#include <QJsonObject>
#include <QString>
#include <string>
#include <utility>
#include <vector>

// The request readers and item helpers the handlers share.
namespace Ztna {

// Each requested id that is byte for byte equal to an installed id, in request order (duplicates kept).
std::vector<std::string> collectKbList(const std::vector<std::string>& requested,
                                       const std::vector<std::string>& installed);

// Splits "key path\value name" at the last backslash, or without one at the last "/"; two empty texts when the
// path has neither.
std::pair<QString, QString> parseRegPath(const std::string& path);

// Whether some UTF-16 code unit lies in 0xD800..0xDBFF.
bool hasUnicodeHighSurrogates(const QString& text);

// Whether "test_list" is an array holding the test's name as a string (exact case).
bool hasTest(const QJsonObject& request, const QString& test);

// The non-empty texts of the array under the key (each element as its variant text), local 8-bit; nothing for
// a missing key or one that is not an array.
std::vector<std::string> readItemList(const QJsonObject& request, const QString& key);

// The names of the tests of a table that the request holds, as "[a, b]".
QString presentTests(const QJsonObject& request, const std::vector<std::pair<int, QString>>& table);

} // namespace Ztna
