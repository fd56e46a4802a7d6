#include "Ztna/RegistryHandler.h"

#include "Logger.h"
#include "Windows/RegistryHelper.h"
#include "Ztna/PostureItems.h"
#include "Ztna/RegistryHold.h"
#include "platform/Registry.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSharedPointer>
#include <algorithm>

namespace Ztna {

namespace {

const auto logger = tavro_logger::createLogger(__FILE__);
const QString test = QStringLiteral("registry");
const QString listKey = QStringLiteral("reg_key_list");

// The registry's own limits on the length of a key's name, on how deep keys nest below a root, and on the length
// of a value's name. A path past them names nothing there (nor any file the registry could keep it in).
constexpr qsizetype maxKeyNameLength = 255;
constexpr qsizetype maxKeyDepth = 512;
constexpr qsizetype maxValueNameLength = 16383;

bool withinNameLimits(const std::string& path) {
    const auto [keyPath, valueName] = parseRegPath(path);
    if (valueName.size() > maxValueNameLength) {
        return false;
    }
    const QStringList keys = QString(keyPath).replace(u'/', u'\\').split(u'\\', Qt::SkipEmptyParts);
    if (keys.size() > maxKeyDepth + 1) { // the root and the keys below it
        return false;
    }
    return std::none_of(keys.begin(), keys.end(), [](const QString& key) { return key.size() > maxKeyNameLength; });
}

// One value found during a collection: the stored path it was read for and its text.
struct RegistryInfo {
    QString path;
    QString text;
};

} // namespace

RegistryHandler::RegistryHandler(QObject* parent)
    : QObject(parent), m_worker([this](const QUuid& uuid, const QJsonValue& value) { Q_EMIT collected(uuid, value); },
                                [this](const std::string& reason) {
                                    m_lastFailure = reason;
                                    Q_EMIT collectFailed();
                                }) {
    connect(this, &RegistryHandler::collectFailed, this, &RegistryHandler::onCollectFailed);
}

RegistryHandler::~RegistryHandler() = default;

void RegistryHandler::updateFlags(const QJsonObject& request) {
    m_requestFlags = 0;
    if (!request.contains(QStringLiteral("test_list")) || !hasTest(request, test)) {
        return;
    }
    m_paths.clear();
    // Refused before any of it is taken apart: the part stays empty and the report still goes out.
    if (const QJsonValue list = request.value(listKey); list.isArray() && list.toArray().size() > maxPaths) {
        logger->warn("ZTNA collect failed: the request names {} registry values, more than the {} read at most; "
                     "none is read",
                     list.toArray().size(), maxPaths);
        return;
    }
    auto* helper = RegistryHelper::instance();
    size_t overLong = 0;
    for (const auto& path : readItemList(request, listKey)) {
        std::string converted = helper->convertRegistryUserPath(path, RegistryHelper::UserPathType::ToUsersSidPath);
        if (!withinNameLimits(converted)) {
            ++overLong;
            continue;
        }
        m_paths.push_back(std::move(converted));
    }
    if (overLong > 0) {
        logger->warn("{} requested registry paths name a key longer than {} characters, keys nested more than {} deep "
                     "or a value longer than {} characters; they are not read",
                     overLong, maxKeyNameLength, maxKeyDepth, maxValueNameLength);
    }
    m_requestFlags = m_paths.empty() ? 0 : 1;
}

int RegistryHandler::flagsValue() const {
    return m_requestFlags;
}

void RegistryHandler::collect(const QUuid& id) {
    const int flags = m_requestFlags;
    m_worker.start(id, QJsonArray(), [paths = m_paths, flags] { return collectRegistry(paths, flags); });
}

void RegistryHandler::resetFlags() {
    m_requestFlags = 0;
}

void RegistryHandler::stop() {
    m_worker.cancel();
}

void RegistryHandler::onCollectFailed() {
    logger->warn("ZTNA collect failed: {}", m_lastFailure);
}

QJsonValue RegistryHandler::collectRegistry(const std::vector<std::string>& paths, int flags) {
    QList<QSharedPointer<RegistryInfo>> found;
    RegistryHold hold; // each hive file is read once per collection; a cancelled one ends at its next key
    for (const auto& path : paths) {
        const auto [keyPath, valueName] = parseRegPath(path);
        if (keyPath.isEmpty() || valueName.isEmpty()) {
            continue;
        }
        // The registry layer keeps every path inside the registry: unknown roots open an empty hive of their own.
        const QVariant value = hold.value(keyPath, valueName);
        if (!value.isValid()) {
            continue;
        }
        QString text = value.toString();
        if (hasUnicodeHighSurrogates(text)) {
            text = QString::fromLatin1(value.toByteArray().toBase64());
        }
        found.append(QSharedPointer<RegistryInfo>::create(RegistryInfo{QString::fromLocal8Bit(path), text}));
    }
    QJsonArray list;
    if ((flags & 1) == 0) {
        return list;
    }
    auto* helper = RegistryHelper::instance();
    for (const auto& info : found) {
        const std::string key = helper->convertRegistryUserPath(info->path.toLocal8Bit().toStdString(),
                                                                RegistryHelper::UserPathType::ToCurrentUserPath);
        list.append(QJsonObject{{"key", QString::fromLocal8Bit(key)}, {"value", info->text}});
    }
    return list;
}

} // namespace Ztna
