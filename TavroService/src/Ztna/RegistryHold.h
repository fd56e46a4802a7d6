#pragma once

#include <QHash>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

namespace Ztna {

// The registry as one collection reads it: one settings object per hive, kept for the collection's length, and
// every read addressed by full key path. Each settings object reads its whole hive file when it is made, so a
// collection that looks up many values reads each file once instead of once per lookup; the spelling of each
// key path (key names compare without regard to case) is also looked up once. A path costs work linear in its length,
// and a cancelled collection ends at the next part of the path it walks. One thread only.
class RegistryHold {
public:
    // A value of the key (the value name's case ignored); an invalid variant when there is none.
    QVariant value(const QString& keyPath, const QString& name);
    // The subkeys of the key, in the registry's order.
    QStringList childGroups(const QString& keyPath);
    // The first value anywhere below the key whose path relative to the key ends with the name ("/"-separated
    // parts allowed); an invalid variant when there is none.
    QVariant search(const QString& keyPath, const QString& name);

private:
    // A key met on a walk: its spelling in the hive, and its subkeys by lower-case name once listed.
    struct Key {
        QString spelling;
        bool listed = false;
        QHash<QString, qsizetype> subkeys; // index into m_keys
    };
    struct Hive {
        QSettings* settings = nullptr;
        qsizetype root = 0; // index into m_keys
    };

    // The hive's settings object positioned at the key (the caller ends the group).
    QSettings& enter(const QString& keyPath);
    // Lists the subkeys of the key at the path (relative to the hive) into m_keys.
    void listSubkeys(QSettings& settings, const QString& keyPath, qsizetype key);

    QHash<QString, Hive> m_hives;                   // by lower-case base path
    std::vector<Key> m_keys;                        // the keys listed or met so far, of every hive
    QHash<QString, QStringList> m_allKeys;          // the value paths below each searched key
    std::vector<std::unique_ptr<QSettings>> m_open; // one per hive
};

} // namespace Ztna
