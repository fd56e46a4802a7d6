#include "Ztna/RegistryHold.h"

#include "LogBudget.h"
#include "Ztna/HandlerWorker.h"
#include "platform/Accounts.h"
#include "platform/Registry.h"

#include <optional>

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
    auto hive = m_hives.constFind(baseId);
    if (hive == m_hives.constEnd()) {
        // What an account's own hive makes the reading say is drawn from that account's budget: the next
        // collection reads the file again and starts nothing afresh.
        std::optional<LogBudget::Scope> scope;
        if (baseParts == 2) {
            if (const auto uid = platform::accounts::uidForSid(parts.at(1).toStdString())) {
                scope.emplace(LogBudget::accountParty(*uid));
            }
        }
        m_open.push_back(platform::openRegistryPath(base));
        m_keys.push_back(Key{});
        hive = m_hives.insert(baseId, Hive{m_open.back().get(), static_cast<qsizetype>(m_keys.size()) - 1});
    }
    QSettings& settings = *hive->settings;
    // Each part takes the spelling the hive has, as the registry layer does; each key's subkeys are listed once.
    // The text grows by one part a step: a path costs work linear in its length, however many parts it has. Past
    // the first part the hive does not hold, no key below can be there either: the rest is taken as it is.
    QString resolved;
    constexpr qsizetype absent = -1;
    qsizetype key = hive->root;
    for (qsizetype i = baseParts; i < parts.size(); ++i) {
        HandlerWorker::throwIfCancelled();
        const QString& part = parts.at(i);
        const QString* spelling = &part;
        if (key != absent) {
            if (!m_keys[key].listed) {
                listSubkeys(settings, resolved, key);
            }
            const auto found = m_keys[key].subkeys.constFind(part.toLower());
            key = found != m_keys[key].subkeys.constEnd() ? *found : absent;
            if (key != absent) {
                spelling = &m_keys[key].spelling;
            }
        }
        if (!resolved.isEmpty()) {
            resolved += u'/';
        }
        resolved += *spelling;
    }
    settings.beginGroup(resolved);
    return settings;
}

void RegistryHold::listSubkeys(QSettings& settings, const QString& keyPath, qsizetype key) {
    settings.beginGroup(keyPath);
    const QStringList existing = settings.childGroups();
    settings.endGroup();
    m_keys[key].listed = true;
    for (const QString& name : existing) {
        const QString id = name.toLower();
        if (!m_keys[key].subkeys.contains(id)) { // the first spelling wins, as in a walk
            m_keys.push_back(Key{name});
            m_keys[key].subkeys.insert(id, static_cast<qsizetype>(m_keys.size()) - 1);
        }
    }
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
        HandlerWorker::throwIfCancelled();
        if (path.endsWith(suffix)) {
            found = key.value(path);
            break;
        }
    }
    key.endGroup();
    return found;
}

} // namespace Ztna
