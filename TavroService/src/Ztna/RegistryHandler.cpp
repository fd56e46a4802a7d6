#include "Ztna/RegistryHandler.h"

#include "Logger.h"
#include "Windows/RegistryHelper.h"
#include "Ztna/PostureItems.h"
#include "Ztna/RegistryHold.h"
#include "platform/Registry.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSharedPointer>

namespace Ztna {

namespace {

const auto logger = tavro_logger::createLogger(__FILE__);
const QString test = QStringLiteral("registry");
const QString listKey = QStringLiteral("reg_key_list");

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

RegistryHandler::~RegistryHandler() {
    m_worker.wait();
}

void RegistryHandler::updateFlags(const QJsonObject& request) {
    m_worker.wait();
    m_requestFlags = 0;
    if (!request.contains(QStringLiteral("test_list")) || !hasTest(request, test)) {
        return;
    }
    m_paths.clear();
    auto* helper = RegistryHelper::instance();
    for (const auto& path : readItemList(request, listKey)) {
        m_paths.push_back(helper->convertRegistryUserPath(path, RegistryHelper::UserPathType::ToUsersSidPath));
    }
    m_requestFlags = m_paths.empty() ? 0 : 1;
}

int RegistryHandler::flagsValue() const {
    return m_requestFlags;
}

void RegistryHandler::collect(const QUuid& id) {
    const int flags = m_requestFlags;
    m_worker.start(id, QJsonArray(), [this, flags] { return collectRegistry(flags); });
}

void RegistryHandler::resetFlags() {
    m_requestFlags = 0;
}

void RegistryHandler::stop() {
    m_worker.wait();
}

void RegistryHandler::onCollectFailed() {
    logger->warn("ZTNA collect failed: {}", m_lastFailure);
}

QJsonValue RegistryHandler::collectRegistry(int flags) const {
    QList<QSharedPointer<RegistryInfo>> found;
    RegistryHold hold; // each hive file is read once per collection
    for (const auto& path : m_paths) {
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
