#include "Ztna/RegistryHold.h"

#include "Ztna/HandlerWorker.h"
#include "platform/Registry.h"

namespace Ztna {

namespace {

const QString users = QStringLiteral("HKEY_USERS");

} // namespace

QSettings& RegistryHold::enter(const QString& keyPath) {
    HandlerWorker::throwIfCancelled();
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
    // Each part takes the spelling the hive has, as the registry layer does; each key's subkeys are listed once.
    QString resolved;
    for (const QString& part : parts) {
        const QString parentId = baseId + u'/' + resolved.toLower();
        auto children = m_children.constFind(parentId);
        if (children == m_children.constEnd()) {
            QHash<QString, QString> spellings;
            hive->beginGroup(resolved);
            for (const QString& existing : hive->childGroups()) {
                const QString id = existing.toLower();
                if (!spellings.contains(id)) { // the first spelling wins, as in a walk
                    spellings.insert(id, existing);
                }
            }
            hive->endGroup();
            children = m_children.insert(parentId, spellings);
        }
        const QString spelling = children->value(part.toLower(), part);
        resolved = resolved.isEmpty() ? spelling : resolved + u'/' + spelling;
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
    // The walk below a key is listed once per collection; searches differ only in the name they look for.
    const QString id = key.group().toLower() + u'|' + QString(keyPath).toLower();
    auto paths = m_allKeys.constFind(id);
    if (paths == m_allKeys.constEnd()) {
        QStringList all = key.allKeys();
        for (QString& path : all) {
            path.replace(u'\\', u'/');
        }
        paths = m_allKeys.insert(id, all);
    }
    const QString suffix = QString(name).replace(u'\\', u'/');
    QVariant found;
    for (const QString& path : *paths) {
        if (path.endsWith(suffix)) {
            found = key.value(path);
            break;
        }
    }
    key.endGroup();
    return found;
}

} // namespace Ztna
