#include "Ztna/RegistryHold.h"

#include "platform/Registry.h"

namespace Ztna {

namespace {

const QString users = QStringLiteral("HKEY_USERS");

} // namespace

QSettings& RegistryHold::enter(const QString& keyPath) {
    QStringList parts = QString(keyPath).replace(u'\\', u'/').split(u'/', Qt::SkipEmptyParts);
    // The root, with the SID for a user's hive: what the registry layer needs to find the hive file.
    const qsizetype baseParts = !parts.isEmpty() && parts.front().compare(users, Qt::CaseInsensitive) == 0 ? 2 : 1;
    const QString base = parts.mid(0, baseParts).join(u'/');
    const QString baseId = base.toLower();
    parts = parts.mid(baseParts);
    QSettings* hive = m_hives.value(baseId);
    if (hive == nullptr) {
        m_open.push_back(platform::openRegistryPath(base));
        hive = m_open.back().get();
        m_hives.insert(baseId, hive);
    }
    // Each part takes the spelling the hive has, as the registry layer does.
    QString resolved;
    for (const QString& part : parts) {
        const QString id = baseId + u'/' + (resolved.isEmpty() ? part : resolved + u'/' + part).toLower();
        if (const auto known = m_spelling.constFind(id); known != m_spelling.constEnd()) {
            resolved = *known;
            continue;
        }
        QString spelling = part;
        hive->beginGroup(resolved);
        for (const QString& existing : hive->childGroups()) {
            if (existing.compare(part, Qt::CaseInsensitive) == 0) {
                spelling = existing;
                break;
            }
        }
        hive->endGroup();
        resolved = resolved.isEmpty() ? spelling : resolved + u'/' + spelling;
        m_spelling.insert(id, resolved);
    }
    hive->beginGroup(resolved);
    return *hive;
}

QVariant RegistryHold::value(const QString& keyPath, const QString& name) {
    QSettings& key = enter(keyPath);
    const QVariant found = key.value(platform::registryValueName(key, name));
    key.endGroup();
    return found;
}

QStringList RegistryHold::childGroups(const QString& keyPath) {
    QSettings& key = enter(keyPath);
    const QStringList groups = key.childGroups();
    key.endGroup();
    return groups;
}

QVariant RegistryHold::search(const QString& keyPath, const QString& name) {
    QSettings& key = enter(keyPath);
    const QString suffix = QString(name).replace(u'\\', u'/');
    QVariant found;
    for (const QString& path : key.allKeys()) {
        if (QString(path).replace(u'\\', u'/').endsWith(suffix)) {
            found = key.value(path);
            break;
        }
    }
    key.endGroup();
    return found;
}

} // namespace Ztna
