/*
 * Holds the helpers the posture handlers share. They read a request's test list and item lists,
 * match requested update ids against installed ones, split registry paths, and format the tests
 * present for the log.
 */
#include "Ztna/PostureItems.h"

#include <QJsonArray>
#include <QStringList>
#include <QVariant>
#include <unordered_set>

namespace Ztna {

std::vector<std::string> collectKbList(const std::vector<std::string>& requested,
                                       const std::vector<std::string>& installed) {
    // A set keeps each lookup constant on average. The result follows request order and keeps
    // repeats, so requested {KB2, KB1, KB2} with only KB2 installed gives {KB2, KB2}.
    const std::unordered_set<std::string> present(installed.begin(), installed.end());
    std::vector<std::string> found;
    for (const auto& id : requested) {
        if (present.contains(id)) {
            found.push_back(id);
        }
    }
    return found;
}

std::pair<QString, QString> parseRegPath(const std::string& path) {
    const QString text = QString::fromLocal8Bit(path);
    // The last backslash wins, and a forward slash is tried only when there is no backslash:
    // "A\B\C" gives "A\B" and "C". A path with neither gives two empty strings.
    qsizetype at = text.lastIndexOf(u'\\');
    if (at < 0) {
        at = text.lastIndexOf(u'/');
    }
    if (at < 0) {
        return {};
    }
    return {text.left(at), text.mid(at + 1)};
}

bool hasUnicodeHighSurrogates(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isHighSurrogate(); });
}

bool hasTest(const QJsonObject& request, const QString& test) {
    // A missing or non-array test list reads as an empty array, so every test is absent.
    return request.value(QStringLiteral("test_list")).toArray().contains(QJsonValue(test));
}

std::vector<std::string> readItemList(const QJsonObject& request, const QString& key) {
    const QJsonValue list = request.value(key);
    std::vector<std::string> items;
    if (!list.isArray()) {
        return items;
    }
    // Each entry is taken as its QVariant text, and entries whose text is empty are skipped.
    for (const QVariant& element : list.toArray().toVariantList()) {
        const QString text = element.toString();
        if (!text.isEmpty()) {
            items.push_back(text.toLocal8Bit().toStdString());
        }
    }
    return items;
}

QString presentTests(const QJsonObject& request, const std::vector<std::pair<int, QString>>& table) {
    QStringList names;
    for (const auto& [bit, name] : table) {
        if (hasTest(request, name)) {
            names += name;
        }
    }
    // Names follow table order, not request order: "fw_name" then "fw_active" in a request gives
    // "[fw_active, fw_name]".
    return u'[' + names.join(QStringLiteral(", ")) + u']';
}

} // namespace Ztna
