#include "platform/RegistryFormat.h"

#include "platform/LogLine.h"

#include <QByteArrayView>
#include <QDataStream>
#include <QFileDevice>
#include <QHash>
#include <QSet>
#include <QStringDecoder>
#include <QStringList>
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <time.h>
#include <vector>

namespace platform::registryformat {

namespace {

constexpr std::string_view unitName = "RegistryFormat";

// The hives whose last reading in this process skipped a line. Qt reads a hive again, under the writers' lock,
// whenever it changed on disk before it writes it, so the mark always describes the version a write would replace.
struct UncleanHives {
    std::mutex mutex;
    QSet<QString> files;
};

UncleanHives& uncleanHives() {
    static UncleanHives hives;
    return hives;
}

void markHive(const QString& file, bool clean) {
    auto& hives = uncleanHives();
    std::lock_guard lock(hives.mutex);
    if (clean) {
        hives.files.remove(file);
    } else {
        hives.files.insert(file);
    }
}

bool isUnclean(const QString& file) {
    auto& hives = uncleanHives();
    std::lock_guard lock(hives.mutex);
    return hives.files.contains(file);
}

QString deviceFileName(const QIODevice& device) {
    const auto* file = qobject_cast<const QFileDevice*>(&device);
    return file != nullptr ? file->fileName() : QString();
}

struct ShownNames {
    std::mutex mutex;
    QHash<QString, QString> names;
};

ShownNames& shownNames() {
    static ShownNames shown;
    return shown;
}

// The name the warnings give for the hive.
QString shownName(const QString& file) {
    auto& shown = shownNames();
    std::lock_guard lock(shown.mutex);
    return shown.names.value(file, file);
}

// A backslash inside a name would separate keys when the line is read again.
bool needsPercent(QChar c) {
    return c == u'%' || c == u'"' || c == u'[' || c == u']' || c == u'\\' || c.unicode() < 0x20 || c.unicode() == 0x7f;
}

QString encodeName(const QString& name) {
    QString out;
    for (const QChar c : name) {
        if (needsPercent(c)) {
            out += u'%' + QString::number(c.unicode(), 16).rightJustified(2, u'0');
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<QString> decodeName(QStringView text) {
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        bool ok = false;
        const uint code = text.mid(i + 1, 2).toUInt(&ok, 16);
        if (!ok) {
            return std::nullopt;
        }
        out += QChar(static_cast<char16_t>(code));
        i += 2;
    }
    return out;
}

// A "/" in a key or value name separates keys, as it does for QSettings and for the writer, which splits at it:
// a path is kept in that form (no empty parts), so that what is written back reads the same.
void appendPath(QString& path, QStringView name) {
    for (const auto part : name.tokenize(u'/', Qt::SkipEmptyParts)) {
        if (!path.isEmpty()) {
            path += u'/';
        }
        path += part;
    }
}

QString quote(const QString& text) {
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'\\':
            out += QStringLiteral("\\\\");
            break;
        case u'"':
            out += QStringLiteral("\\\"");
            break;
        case u'\n':
            out += QStringLiteral("\\n");
            break;
        case u'\r':
            out += QStringLiteral("\\r");
            break;
        case u'\t':
            out += QStringLiteral("\\t");
            break;
        case 0:
            out += QStringLiteral("\\0");
            break;
        default:
            out += c;
        }
    }
    out += u'"';
    return out;
}

// Reads a quoted text at the start of the view; advances the view past the closing quote.
std::optional<QString> unquote(QStringView& text) {
    if (text.isEmpty() || text.front() != u'"') {
        return std::nullopt;
    }
    QString out;
    for (qsizetype i = 1; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'"') {
            text = text.mid(i + 1);
            return out;
        }
        if (c != u'\\') {
            out += c;
            continue;
        }
        if (++i == text.size()) {
            return std::nullopt;
        }
        switch (text[i].unicode()) {
        case u'\\':
            out += u'\\';
            break;
        case u'"':
            out += u'"';
            break;
        case u'n':
            out += u'\n';
            break;
        case u'r':
            out += u'\r';
            break;
        case u't':
            out += u'\t';
            break;
        case u'0':
            out += QChar(0);
            break;
        default:
            return std::nullopt;
        }
    }
    return std::nullopt;
}

QString formatValue(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::QString:
        return quote(value.toString());
    case QMetaType::Bool:
        // As the registry keeps Qt's booleans: the texts "true" and "false".
        return quote(value.toBool() ? QStringLiteral("true") : QStringLiteral("false"));
    case QMetaType::Int:
    case QMetaType::UInt:
        return QStringLiteral("dword:%1").arg(value.toUInt(), 8, 16, QChar(u'0'));
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return QStringLiteral("qword:%1").arg(value.toULongLong(), 16, 16, QChar(u'0'));
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        QStringList parts;
        parts.reserve(bytes.size());
        for (const char b : bytes) {
            parts += QStringLiteral("%1").arg(static_cast<unsigned char>(b), 2, 16, QChar(u'0'));
        }
        return QStringLiteral("hex:") + parts.join(u',');
    }
    case QMetaType::QStringList: {
        QStringList parts;
        for (const auto& s : value.toStringList()) {
            parts += quote(s);
        }
        return QStringLiteral("multi_sz:") + parts.join(u',');
    }
    default: {
        QByteArray data;
        QDataStream stream(&data, QIODevice::WriteOnly);
        stream.setVersion(QDataStream::Qt_6_0);
        stream << value;
        return QStringLiteral("variant:") + QString::fromLatin1(data.toBase64());
    }
    }
}

// "variant" data comes from files their users write, and Qt's own reader follows nested lists and maps as deep as
// the data goes, reserves room for any count it is told and hands a named type to that type's reader. So the data
// is read here: the value types a settings value holds, lists and maps of them nested at most maxVariantDepth
// deep, each count backed by the data itself. Anything else makes the line unreadable. (Not QBitArray: Qt's reader
// of it writes past its buffer for a bit count near 2^32, and no setting holds one.)
constexpr qsizetype maxVariantBase64 = 4 * 1024 * 1024;
constexpr int maxVariantDepth = 32;

bool isPlainValueType(quint32 typeId) {
    switch (typeId) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::QChar:
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::QDate:
    case QMetaType::QTime:
    case QMetaType::QUrl:
    case QMetaType::QUuid:
    case QMetaType::QSize:
    case QMetaType::QSizeF:
    case QMetaType::QPoint:
    case QMetaType::QPointF:
    case QMetaType::QRect:
    case QMetaType::QRectF:
    case QMetaType::QLine:
    case QMetaType::QLineF:
        return true;
    default:
        return false;
    }
}

bool readVariant(QDataStream& stream, QVariant& value, int depth);

// A count, then that many items, each read by readItem; stops at the first item the data does not hold.
template <typename ReadItem> bool readItems(QDataStream& stream, ReadItem readItem) {
    quint32 count = 0;
    stream >> count;
    for (quint32 i = 0; i < count && stream.status() == QDataStream::Ok; ++i) {
        if (!readItem()) {
            return false;
        }
    }
    return stream.status() == QDataStream::Ok;
}

template <typename Map> bool readMap(QDataStream& stream, Map& map, int depth) {
    return readItems(stream, [&] {
        QString key;
        QVariant item;
        stream >> key;
        if (stream.status() != QDataStream::Ok || !readVariant(stream, item, depth + 1)) {
            return false;
        }
        map.insert(key, item);
        return true;
    });
}

template <typename List> bool readPlainList(QDataStream& stream, List& list) {
    return readItems(stream, [&] {
        typename List::value_type item;
        stream >> item;
        list.append(item);
        return stream.status() == QDataStream::Ok;
    });
}

// QVariant's own stream layout (Qt 6): the type id, a null flag, then the value.
bool readVariant(QDataStream& stream, QVariant& value, int depth) {
    if (depth > maxVariantDepth) {
        return false;
    }
    quint32 typeId = 0;
    qint8 isNull = 0;
    stream >> typeId >> isNull;
    if (stream.status() != QDataStream::Ok) {
        return false;
    }
    switch (typeId) {
    case QMetaType::UnknownType:
        value = QVariant();
        return true;
    case QMetaType::QVariantList: {
        QVariantList list;
        const bool read = readItems(stream, [&] {
            QVariant item;
            if (!readVariant(stream, item, depth + 1)) {
                return false;
            }
            list.append(item);
            return true;
        });
        value = list;
        return read;
    }
    case QMetaType::QVariantMap: {
        QVariantMap map;
        const bool read = readMap(stream, map, depth);
        value = map;
        return read;
    }
    case QMetaType::QVariantHash: {
        QVariantHash hash;
        const bool read = readMap(stream, hash, depth);
        value = hash;
        return read;
    }
    case QMetaType::QStringList: {
        QStringList list;
        const bool read = readPlainList(stream, list);
        value = list;
        return read;
    }
    case QMetaType::QByteArrayList: {
        QByteArrayList list;
        const bool read = readPlainList(stream, list);
        value = QVariant::fromValue(list);
        return read;
    }
    default:
        break;
    }
    if (!isPlainValueType(typeId)) {
        return false;
    }
    const QMetaType type(static_cast<int>(typeId));
    QVariant read(type);
    if (!type.load(stream, read.data()) || stream.status() != QDataStream::Ok) {
        return false;
    }
    value = read;
    return true;
}

std::optional<QVariant> parseValue(QStringView text) {
    if (text.startsWith(u'"')) {
        auto s = unquote(text);
        if (!s || !text.trimmed().isEmpty()) {
            return std::nullopt;
        }
        return QVariant(*s);
    }
    const qsizetype colon = text.indexOf(u':');
    if (colon < 0) {
        return std::nullopt;
    }
    const QStringView type = text.left(colon);
    QStringView data = text.mid(colon + 1).trimmed();
    bool ok = false;
    if (type == u"dword") {
        const uint v = data.toUInt(&ok, 16);
        return ok && data.size() <= 8 ? std::optional<QVariant>(QVariant(static_cast<int>(v))) : std::nullopt;
    }
    if (type == u"qword") {
        const qulonglong v = data.toULongLong(&ok, 16);
        return ok && data.size() <= 16 ? std::optional<QVariant>(QVariant(static_cast<qlonglong>(v))) : std::nullopt;
    }
    if (type == u"hex") {
        QByteArray bytes;
        // Part by part in place: a list of all parts would cost several times the line.
        for (qsizetype start = 0; start < data.size() || (start == data.size() && data.endsWith(u','));) {
            qsizetype end = data.indexOf(u',', start);
            if (end < 0) {
                end = data.size();
            }
            const uint b = data.sliced(start, end - start).trimmed().toUInt(&ok, 16);
            if (!ok || b > 0xff) {
                return std::nullopt;
            }
            bytes.append(static_cast<char>(b));
            start = end + 1;
        }
        return QVariant(bytes);
    }
    if (type == u"multi_sz") {
        QStringList list;
        while (!data.isEmpty()) {
            auto s = unquote(data);
            if (!s) {
                return std::nullopt;
            }
            list += *s;
            data = data.trimmed();
            if (data.startsWith(u',')) {
                data = data.mid(1).trimmed();
            } else if (!data.isEmpty()) {
                return std::nullopt;
            }
        }
        return QVariant(list);
    }
    if (type == u"variant") {
        if (data.size() > maxVariantBase64) {
            return std::nullopt;
        }
        const QByteArray raw = QByteArray::fromBase64(data.toLatin1());
        QDataStream stream(raw);
        stream.setVersion(QDataStream::Qt_6_0);
        QVariant v;
        return readVariant(stream, v, 0) ? std::optional<QVariant>(v) : std::nullopt;
    }
    return std::nullopt;
}

// Qt re-reads a hive before merging its own changes only when the file's size or its modification time (in
// milliseconds) differs from what it read last. Two writers within one millisecond producing files of the same
// size would make a third one miss the second's change, so every new version of a hive gets a modification
// time in a later millisecond than the version it replaces. Writers are serialised by Qt's lock file.
void stampLaterThanPrevious(QIODevice& device) {
    auto* file = qobject_cast<QFileDevice*>(&device);
    if (file == nullptr || !file->flush()) {
        return;
    }
    timespec stamp{};
    ::clock_gettime(CLOCK_REALTIME, &stamp);
    struct stat previous {};
    if (::stat(file->fileName().toLocal8Bit().constData(), &previous) == 0) {
        const int64_t previousMs = previous.st_mtim.tv_sec * 1000 + previous.st_mtim.tv_nsec / 1000000;
        const int64_t stampMs = stamp.tv_sec * 1000 + stamp.tv_nsec / 1000000;
        if (stampMs <= previousMs) {
            stamp.tv_sec = (previousMs + 1) / 1000;
            stamp.tv_nsec = ((previousMs + 1) % 1000) * 1000000;
        }
    }
    const timespec times[2] = {{0, UTIME_OMIT}, stamp};
    ::futimens(file->handle(), times);
}

// The whole hive, or none when it holds more than maxHiveBytes; no more than that is read, even from a file that
// grows meanwhile.
std::optional<QByteArray> readBounded(QIODevice& device) {
    if (!device.isSequential() && device.size() > maxHiveBytes) {
        return std::nullopt;
    }
    constexpr qint64 chunk = 64 * 1024;
    QByteArray bytes;
    if (!device.isSequential()) {
        bytes.reserve(static_cast<qsizetype>(device.size()) + 1);
    }
    for (;;) {
        const QByteArray more = device.read(std::min(chunk, maxHiveBytes + 1 - bytes.size()));
        if (more.isEmpty()) {
            return bytes;
        }
        bytes += more;
        if (bytes.size() > maxHiveBytes) {
            return std::nullopt;
        }
    }
}

} // namespace

void showFileAs(const QString& file, const QString& shown) {
    auto& names = shownNames();
    std::lock_guard lock(names.mutex);
    if (shown.isEmpty()) {
        names.names.remove(file);
    } else {
        names.names.insert(file, shown);
    }
}

bool read(QIODevice& device, QSettings::SettingsMap& map) {
    const QString file = deviceFileName(device);
    const QString shown = shownName(file);
    const auto bytes = readBounded(device);
    if (!bytes) {
        // Never written either: a write would replace the user's file with what little this process holds of it.
        markHive(file, false);
        logLine(unitName, LogSeverity::warn,
                QStringLiteral("Registry hive %1 is larger than %2 bytes; it is not read")
                    .arg(shown)
                    .arg(maxHiveBytes)
                    .toStdString());
        return true;
    }
    // A value line belongs to the key named last; after a key line that cannot be read it belongs to no key.
    std::optional<QString> section;
    qsizetype keyText = 0;
    const qsizetype keyTextBound = maxKeyText(bytes->size());
    bool clean = true;
    qsizetype lineNumber = 0;
    // Lines skipped are counted per reason and said once a read, in the order their reasons first came: whatever
    // the account's own hive holds, a read costs a few lines of the log.
    struct Skipped {
        std::string_view why;
        qsizetype firstLine = 0;
        qsizetype count = 0;
    };
    std::vector<Skipped> skipped;
    const auto skip = [&](std::string_view why) {
        clean = false;
        const auto known =
            std::find_if(skipped.begin(), skipped.end(), [why](const Skipped& s) { return s.why == why; });
        if (known != skipped.end()) {
            ++known->count;
        } else {
            skipped.push_back({why, lineNumber, 1});
        }
    };
    const auto saySkipped = [&] {
        for (const auto& [why, firstLine, count] : skipped) {
            QString text = QStringLiteral("Registry hive %1: line %2 skipped (%3)")
                               .arg(shown)
                               .arg(firstLine)
                               .arg(QLatin1StringView(why.data(), static_cast<qsizetype>(why.size())));
            if (count > 1) {
                text += QStringLiteral("; %1 lines in all").arg(count);
            }
            logLine(unitName, LogSeverity::warn, text.toStdString());
        }
    };
    // Line by line in place: a copy of each line at once would cost a multiple of the file.
    for (qsizetype start = 0; start < bytes->size();) {
        qsizetype end = bytes->indexOf('\n', start);
        if (end < 0) {
            end = bytes->size();
        }
        const QByteArrayView raw = QByteArrayView(*bytes).sliced(start, end - start);
        start = end + 1;
        ++lineNumber;
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString decoded = decoder(raw);
        if (decoder.hasError()) {
            skip("not UTF-8");
            continue;
        }
        const QStringView line = QStringView(decoded).trimmed();
        if (line.isEmpty() || line.startsWith(u';')) {
            continue;
        }
        if (line.startsWith(u'[')) {
            section.reset();
            if (!line.endsWith(u']')) {
                skip("unreadable key");
                continue;
            }
            // Normalised here, once per key line: the values under it only append their names.
            QString path;
            bool readable = true;
            for (const auto part : line.mid(1, line.size() - 2).tokenize(u'\\', Qt::SkipEmptyParts)) {
                const auto name = decodeName(part);
                if (!name) {
                    readable = false;
                    break;
                }
                appendPath(path, *name);
            }
            if (!readable) {
                skip("unreadable key");
                continue;
            }
            section = path;
            continue;
        }
        if (!section) {
            skip("value outside a readable key");
            continue;
        }
        QStringView rest = line;
        auto encodedName = unquote(rest);
        rest = rest.trimmed();
        if (!encodedName || !rest.startsWith(u'=')) {
            skip("unreadable value name");
            continue;
        }
        auto name = decodeName(*encodedName);
        if (!name || name->isEmpty()) {
            skip("unreadable value name");
            continue;
        }
        auto value = parseValue(rest.mid(1).trimmed());
        if (!value) {
            skip("unknown value type or unreadable data");
            continue;
        }
        QString key = *section;
        appendPath(key, *name);
        if (key.isEmpty()) {
            skip("unreadable value name");
            continue;
        }
        // Each value holds its whole key path: a long path over many short lines would cost root far more than the
        // file, so the key text read is bounded by a multiple of the file's size.
        keyText += key.size();
        if (keyText > keyTextBound) {
            map.clear();
            markHive(file, false);
            saySkipped();
            logLine(unitName, LogSeverity::warn,
                    QStringLiteral("Registry hive %1 holds more than %2 characters of key paths; it is not read")
                        .arg(shown)
                        .arg(keyTextBound)
                        .toStdString());
            return true;
        }
        map.insert(key, *value);
        if (map.size() > maxHiveValues) {
            map.clear();
            markHive(file, false);
            saySkipped();
            logLine(unitName, LogSeverity::warn,
                    QStringLiteral("Registry hive %1 holds more than %2 values; it is not read")
                        .arg(shown)
                        .arg(maxHiveValues)
                        .toStdString());
            return true;
        }
    }
    markHive(file, clean);
    saySkipped();
    return true;
}

bool write(QIODevice& device, const QSettings::SettingsMap& map) {
    const QString file = deviceFileName(device);
    // Writing would drop the lines this process could not read, and with them values other processes keep.
    if (isUnclean(file)) {
        logLine(unitName, LogSeverity::error,
                QStringLiteral("Registry hive %1 holds lines that cannot be read; it is left unchanged and the write "
                               "is refused")
                    .arg(file)
                    .toStdString());
        return false;
    }
    // A hive past the read bounds would read as empty for every process, and no later write could mend it.
    if (map.size() > maxHiveValues) {
        logLine(unitName, LogSeverity::error,
                QStringLiteral("Registry hive %1 would hold more than %2 values; it is left unchanged and the write "
                               "is refused")
                    .arg(file)
                    .arg(maxHiveValues)
                    .toStdString());
        return false;
    }
    // Keys are grouped by their key path; names keep the letter case they were written with.
    std::map<QString, std::vector<std::pair<QString, QString>>> sections;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const qsizetype slash = it.key().lastIndexOf(u'/');
        const QString path = slash < 0 ? QString() : it.key().left(slash);
        const QString name = slash < 0 ? it.key() : it.key().mid(slash + 1);
        sections[path].emplace_back(name, formatValue(it.value()));
    }
    QString out = QStringLiteral("; Tavro registry hive\n");
    for (const auto& [path, values] : sections) {
        QStringList parts;
        for (const auto& part : path.split(u'/', Qt::SkipEmptyParts)) {
            parts += encodeName(part);
        }
        out += u'\n' + QStringLiteral("[") + parts.join(u'\\') + QStringLiteral("]\n");
        for (const auto& [name, value] : values) {
            out += quote(encodeName(name)) + u'=' + value + u'\n';
        }
    }
    const QByteArray bytes = out.toUtf8();
    if (bytes.size() > maxHiveBytes) {
        logLine(unitName, LogSeverity::error,
                QStringLiteral("Registry hive %1 would be larger than %2 bytes; it is left unchanged and the write is "
                               "refused")
                    .arg(file)
                    .arg(maxHiveBytes)
                    .toStdString());
        return false;
    }
    qsizetype keyText = 0;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        keyText += it.key().size();
    }
    if (keyText > maxKeyText(bytes.size())) {
        logLine(unitName, LogSeverity::error,
                QStringLiteral("Registry hive %1 would hold more than %2 characters of key paths; it is left unchanged "
                               "and the write is refused")
                    .arg(file)
                    .arg(maxKeyText(bytes.size()))
                    .toStdString());
        return false;
    }
    if (device.write(bytes) != bytes.size()) {
        return false;
    }
    stampLaterThanPrevious(device);
    return true;
}

} // namespace platform::registryformat
