/*
 * Keeps the list of installed hotfix ids as a JSON file under the state directory. Reading treats
 * a missing file as an empty list. Any open, parse or shape error gives none with a text in
 * `error`, and a single non-text entry fails the whole read. Writing builds the {"hotfixes":
 * [...]} object anew from the ids, makes the folder first and hands the indented JSON to
 * writeFileAtomically.
 */
#include "platform/InstalledUpdates.h"

#include "platform/AtomicFile.h"
#include "platform/StateDir.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace platform::updates {

namespace {

const QString listKey = QStringLiteral("hotfixes");

} // namespace

std::filesystem::path listFile() {
    return stateDirectory() / "updates" / "hotfixes.json";
}

std::optional<std::vector<std::string>> installedHotfixes(std::string& error) {
    QFile file(QString::fromStdString(listFile().string()));
    // Checked before opening, so only an absent file yields an empty list; a file that exists but
    // cannot be read is an error.
    if (!file.exists()) {
        return std::vector<std::string>{};
    }
    if (!file.open(QIODevice::ReadOnly)) {
        error = file.errorString().toStdString();
        return std::nullopt;
    }
    QJsonParseError parse{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parse);
    if (parse.error != QJsonParseError::NoError) {
        error = parse.errorString().toStdString();
        return std::nullopt;
    }
    const QJsonValue list = document.object().value(listKey);
    if (!document.isObject() || !list.isArray()) {
        error = "no \"hotfixes\" list";
        return std::nullopt;
    }
    std::vector<std::string> ids;
    for (const QJsonValue& id : list.toArray()) {
        if (!id.isString()) {
            error = "an entry of \"hotfixes\" is not a text";
            return std::nullopt;
        }
        ids.push_back(id.toString().toStdString());
    }
    return ids;
}

bool setInstalledHotfixes(const std::vector<std::string>& ids) {
    QJsonArray list;
    for (const auto& id : ids) {
        list.append(QString::fromStdString(id));
    }
    // The updates folder may not exist yet, and without it the write would fail.
    if (!ensureDirectory(listFile().parent_path())) {
        return false;
    }
    const QByteArray data = QJsonDocument(QJsonObject{{listKey, list}}).toJson(QJsonDocument::Indented);
    return writeFileAtomically(listFile(), std::string_view(data.constData(), static_cast<size_t>(data.size())));
}

} // namespace platform::updates
