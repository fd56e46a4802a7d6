#include "platform/Registry.h"
#include "StateDirFixture.h"
#include "StateSeed.h"
#include "platform/LogLine.h"
#include "platform/RegistryFormat.h"

#include <QBuffer>
#include <QDataStream>
#include <QDate>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>

namespace {

// What the platform layer logs while a test runs.
struct LoggedLines {
    std::mutex mutex;
    std::vector<std::pair<platform::LogSeverity, std::string>> lines;

    static LoggedLines& instance() {
        static LoggedLines logged;
        return logged;
    }
    static void record(std::string_view, platform::LogSeverity severity, std::string_view text) {
        auto& logged = instance();
        std::lock_guard lock(logged.mutex);
        logged.lines.emplace_back(severity, std::string(text));
    }
    std::vector<std::string> take(platform::LogSeverity severity) {
        std::lock_guard lock(mutex);
        std::vector<std::string> found;
        for (const auto& [level, text] : lines) {
            if (level == severity) {
                found.push_back(text);
            }
        }
        lines.clear();
        return found;
    }
};

struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the state tool: a process that has never seen this test's hives.
ToolRun runStateTool(const QStringList& arguments) {
    QProcess process;
    process.start(QString::fromStdString(tavro::test::stateToolPath()), arguments);
    ToolRun run;
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput().toStdString();
    run.err = process.readAllStandardError().toStdString();
    return run;
}

class RegistryTest : public tavro::test::StateDirFixture {
protected:
    std::string fileText(const std::filesystem::path& file) const {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(RegistryTest, OrgAppSettingsAndFullPathSeeTheSameValuesWhateverTheCase) {
    {
        auto machine = platform::openSettings(QSettings::SystemScope, "Tavro", "Agent");
        machine->setValue("UtmAddress", "gw.example.test");
        machine->setValue("needClientRestart", true);
        auto user = platform::openSettings(QSettings::UserScope, "Tavro", "Agent");
        user->setValue("1.0.0/JsonConfig/ServiceLogLevel", "debug");
    }
    auto byPath = platform::openRegistryPath("HKEY_LOCAL_MACHINE\\software\\TAVRO\\agent");
    EXPECT_EQ(byPath->value("UtmAddress").toString(), "gw.example.test");
    EXPECT_TRUE(byPath->value(platform::registryValueName(*byPath, "NEEDCLIENTRESTART")).toBool());
    EXPECT_EQ(platform::registryValueName(*byPath, "missing"), "missing");
    // Writing through another spelling of the path lands in the same key.
    platform::openRegistryPath("HKEY_LOCAL_MACHINE\\SOFTWARE\\tavro\\Agent")->setValue("Added", 1);
    EXPECT_EQ(platform::openSettings(QSettings::SystemScope, "Tavro", "Agent")->childKeys(),
              (QStringList{"Added", "UtmAddress", "needClientRestart"}));
    // Root is the system account: its current-user hive is HKEY_USERS\S-1-5-18.
    auto system = platform::openRegistryPath("HKEY_USERS\\s-1-5-18\\Software\\Tavro\\Agent\\1.0.0");
    EXPECT_EQ(system->value("JsonConfig/ServiceLogLevel").toString(), "debug");
    auto current = platform::openRegistryPath("HKEY_CURRENT_USER/Software/Tavro/Agent");
    EXPECT_EQ(current->childGroups(), QStringList{"1.0.0"});

    const auto hive = stateDir() / "registry" / "HKEY_LOCAL_MACHINE.reg";
    const std::string text = fileText(hive);
    EXPECT_NE(text.find("\n[SOFTWARE\\Tavro\\Agent]\n\"Added\"=dword:00000001\n\"UtmAddress\"=\"gw.example.test\"\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(std::filesystem::exists(stateDir() / "registry" / "HKEY_USERS" / "S-1-5-18" / "ntuser.reg"));
}

TEST_F(RegistryTest, ValueTypesSurviveTheFile) {
    const QByteArray blob("\x00\x01\xff\x7f", 4);
    const QVariantMap nested{{"a", 1}, {"b", QStringList{"x"}}};
    const std::vector<std::pair<QString, QVariant>> values = {
        {"Text", QString("line1\nline2 \"quoted\" back\\slash \t")},
        {"Empty", QString()},
        {"Dword", 42},
        {"NegativeDword", -7},
        {"Qword", qlonglong(1) << 40},
        {"Binary", blob},
        {"EmptyBinary", QByteArray()},
        {"Multi", QStringList{"one", "two, three", ""}},
        {"Map", nested},
        {"Double", 2.5},
        {"Odd name [%\"]\n", QString("odd")},
    };
    {
        auto s = platform::openRegistryPath("HKEY_LOCAL_MACHINE\\SOFTWARE\\Types\\Sub [1]");
        for (const auto& [name, value] : values) {
            s->setValue(name, value);
        }
        s->sync();
        ASSERT_EQ(s->status(), QSettings::NoError);
    }
    // Qt serves a hive it has read from memory (keyed by its cleaned path): a copy under another name is read
    // from the disk.
    const auto copy = stateDir() / "copy.reg";
    std::filesystem::copy_file(stateDir() / "registry" / "HKEY_LOCAL_MACHINE.reg", copy);
    QSettings s(QString::fromStdString(copy.string()), platform::registryFormat());
    EXPECT_EQ(s.status(), QSettings::NoError);
    s.beginGroup("SOFTWARE/Types/Sub [1]");
    for (const auto& [name, value] : values) {
        EXPECT_EQ(s.value(name), value) << name.toStdString();
    }
    EXPECT_TRUE(s.value("Bool-less").isNull());
}

// Key and value names with the characters the file escapes, written by one process and read by another.
TEST_F(RegistryTest, EscapedNamesAreReadByAnotherProcess) {
    const QStringList names = {"100%",      "say \"hi\"", "[bracketed]",  "line\nfeed",
                               "tab\there", "%41 not A",  "Ünïcödé ключ", "del\x7f"};
    const QString key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Odd [50%] \"key\"";
    {
        auto s = platform::openRegistryPath(key);
        for (int i = 0; i < names.size(); ++i) {
            s->setValue(names[i], QStringLiteral("value %1").arg(i));
        }
        s->sync();
        ASSERT_EQ(s->status(), QSettings::NoError);
    }
    for (int i = 0; i < names.size(); ++i) {
        const ToolRun run = runStateTool({"reg", "get", key, names[i]});
        EXPECT_EQ(run.exitCode, 0) << names[i].toStdString() << ": " << run.err;
        EXPECT_EQ(run.out, QStringLiteral("value %1\n").arg(i).toStdString()) << names[i].toStdString();
    }
    // And the other way: the other process writes, this one reads what changed on the disk.
    for (int i = 0; i < names.size(); ++i) {
        const ToolRun run = runStateTool({"reg", "set", key, names[i], "dword", QString::number(100 + i)});
        ASSERT_EQ(run.exitCode, 0) << names[i].toStdString() << ": " << run.err;
    }
    auto s = platform::openRegistryPath(key);
    EXPECT_EQ(s->status(), QSettings::NoError);
    for (int i = 0; i < names.size(); ++i) {
        EXPECT_EQ(s->value(names[i]).toInt(), 100 + i) << names[i].toStdString();
    }
}

// A line the reader does not understand costs its own value; the hive is not rewritten by anyone until it reads
// cleanly again.
TEST_F(RegistryTest, UnreadableLineCostsOneValueAndTheHiveIsNeverRewritten) {
    platform::setLogLineSink(&LoggedLines::record);
    LoggedLines::instance().take(platform::LogSeverity::warn);
    const auto hive = stateDir() / "registry" / "HKEY_LOCAL_MACHINE.reg";
    const std::string good = "[SOFTWARE\\Tavro]\n\"Kept\"=\"yes\"\n\"Count\"=dword:00000002\n"
                             "[SOFTWARE\\Other]\n\"Also\"=\"kept\"\n";
    const std::string text = "[SOFTWARE\\Tavro]\n\"Kept\"=\"yes\"\n\"Later\"=float:1.5\n\"Count\"=dword:00000002\n"
                             "[SOFTWARE\\Bad%zz]\n\"Lost\"=dword:1\n"
                             "[SOFTWARE\\Other]\n\"Also\"=\"kept\"\n\"Bytes\"=\"\xff\xfe\"\n";
    std::filesystem::create_directories(hive.parent_path());
    std::ofstream(hive, std::ios::binary) << text;

    auto s = platform::openRegistryPath("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavro");
    EXPECT_EQ(s->status(), QSettings::NoError);
    EXPECT_EQ(s->value("Kept").toString(), "yes");
    EXPECT_EQ(s->value("Count").toInt(), 2);
    EXPECT_FALSE(s->contains("Later"));
    EXPECT_EQ(platform::openRegistryPath("HKEY_LOCAL_MACHINE\\SOFTWARE\\Other")->value("Also").toString(), "kept");
    const auto warnings = LoggedLines::instance().take(platform::LogSeverity::warn);
    ASSERT_EQ(warnings.size(), 4u); // float:, the key line, the value under it, the bytes that are not UTF-8
    for (const auto& [line, warning] : std::vector<std::pair<int, std::string>>{
             {3, warnings[0]}, {5, warnings[1]}, {6, warnings[2]}, {9, warnings[3]}}) {
        EXPECT_NE(warning.find(hive.string() + ": line " + std::to_string(line) + " skipped"), std::string::npos)
            << warning;
    }

    s->setValue("New", 1);
    s->sync();
    EXPECT_NE(s->status(), QSettings::NoError);
    const auto errors = LoggedLines::instance().take(platform::LogSeverity::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(hive.string()), std::string::npos) << errors[0];
    EXPECT_EQ(fileText(hive), text);
    // Another process refuses too.
    const ToolRun other = runStateTool({"reg", "set", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Other", "More", "dword", "5"});
    EXPECT_EQ(other.exitCode, 1) << other.err;
    EXPECT_NE(other.err.find("left unchanged"), std::string::npos) << other.err;
    EXPECT_EQ(fileText(hive), text);

    // Once the hive is mended, the waiting change is written and nothing else is lost.
    std::ofstream(hive, std::ios::binary | std::ios::trunc) << good;
    s->sync();
    EXPECT_NE(fileText(hive).find("\"New\"=dword:00000001"), std::string::npos) << fileText(hive);
    s.reset();
    LoggedLines::instance().take(platform::LogSeverity::error);
    const ToolRun mended = runStateTool({"reg", "get", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Other", "Also"});
    EXPECT_EQ(mended.out, "kept\n");
    platform::setLogLineSink(nullptr);
}

// A write is judged by the hive it would leave: one past the read bounds would make the hive unreadable for every
// process and unwritable for good, so it fails with its error line. Up to the bounds a hive is written.
TEST_F(RegistryTest, TheWriterStopsAtTheReadBounds) {
    using platform::registryformat::maxHiveBytes;
    using platform::registryformat::maxHiveValues;
    platform::setLogLineSink(&LoggedLines::record);
    LoggedLines::instance().take(platform::LogSeverity::error);
    const auto written = [](const QSettings::SettingsMap& map) {
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        const bool done = platform::registryformat::write(buffer, map);
        return done ? buffer.size() : qint64(-1);
    };
    // The size of a hive with one text value of a given length.
    const qint64 empty = written({{"K/Big", QString()}});
    ASSERT_GT(empty, 0);
    EXPECT_EQ(written({{"K/Big", QString(maxHiveBytes - empty, u'x')}}), maxHiveBytes);
    EXPECT_EQ(written({{"K/Big", QString(maxHiveBytes - empty + 1, u'x')}}), -1);
    QSettings::SettingsMap many;
    for (qsizetype i = 0; i < maxHiveValues; ++i) {
        many.insert(QStringLiteral("K/v%1").arg(i), 1);
    }
    EXPECT_GT(written(many), 0);
    many.insert("K/past", 1);
    EXPECT_EQ(written(many), -1);
    // Every value is read under its whole key path: a long path over short values passes the key text a read takes.
    const auto underPath = [](qsizetype pathLength, int count) {
        QSettings::SettingsMap map;
        for (int i = 0; i < count; ++i) {
            map.insert(QString(pathLength, u'k') + QStringLiteral("/v%1").arg(i), 1);
        }
        return map;
    };
    EXPECT_GT(written(underPath(200, 10)), 0);
    EXPECT_EQ(written(underPath(20000, 300)), -1);
    const auto errors = LoggedLines::instance().take(platform::LogSeverity::error);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_NE(errors[0].find("would be larger than 16777216 bytes; it is left unchanged"), std::string::npos);
    EXPECT_NE(errors[1].find("would hold more than 65536 values; it is left unchanged"), std::string::npos);
    EXPECT_NE(errors[2].find(" characters of key paths; it is left unchanged and the write is refused"),
              std::string::npos);
    platform::setLogLineSink(nullptr);
}

// A write past the bounds through the registry leaves the machine's hive as it was, byte for byte: another process
// reads it, and once the change is taken back, every process writes it again.
TEST_F(RegistryTest, AWritePastTheBoundsLeavesTheHiveAsItWas) {
    const auto hive = stateDir() / "registry" / "HKEY_LOCAL_MACHINE.reg";
    const QString key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavro";
    platform::openRegistryPath(key)->setValue("UtmAddress", "gw.example.test");
    const std::string before = fileText(hive);
    ASSERT_NE(before.find("gw.example.test"), std::string::npos);
    {
        auto s = platform::openRegistryPath(key);
        s->setValue("Big", QString(platform::registryformat::maxHiveBytes, u'x'));
        s->sync();
        EXPECT_NE(s->status(), QSettings::NoError);
        EXPECT_TRUE(fileText(hive) == before);
        EXPECT_EQ(runStateTool({"reg", "get", key, "UtmAddress"}).out, "gw.example.test\n");
        s->remove("Big");
        s->sync();
    }
    EXPECT_TRUE(fileText(hive) == before);
    const ToolRun other = runStateTool({"reg", "set", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Other", "More", "dword", "5"});
    EXPECT_EQ(other.exitCode, 0) << other.err;
    platform::openRegistryPath(key)->setValue("After", 1);
    EXPECT_EQ(runStateTool({"reg", "get", key, "After"}).out, "1\n");
}

// Hand-made QDataStream data of a "variant" value: the stream layout a user can write into its own hive.
QByteArray streamed(const std::function<void(QDataStream&)>& fill) {
    QByteArray data;
    QDataStream stream(&data, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_6_0);
    fill(stream);
    return data;
}

QVariant nestedLists(int depth, const QVariant& inner) {
    QVariant value = inner;
    for (int i = 0; i < depth; ++i) {
        value = QVariantList{value};
    }
    return value;
}

// "variant" data is read without following the data as deep or as far as it claims: each hostile value costs its
// own line, with one warning, and the values beside it are read.
TEST_F(RegistryTest, HostileVariantDataCostsItsOwnLine) {
    constexpr int deep = 100000;
    const auto header = [](QDataStream& s, quint32 type) { s << type << qint8(0); };
    const std::vector<std::pair<std::string, QByteArray>> hostile = {
        {"DeepLists", streamed([&](QDataStream& s) {
             for (int i = 0; i < deep; ++i) {
                 header(s, QMetaType::QVariantList);
                 s << quint32(1);
             }
             header(s, QMetaType::Int);
             s << qint32(7);
         })},
        {"DeepMaps", streamed([&](QDataStream& s) {
             for (int i = 0; i < deep; ++i) {
                 header(s, QMetaType::QVariantMap);
                 s << quint32(1) << QString("k");
             }
             header(s, QMetaType::Int);
             s << qint32(7);
         })},
        {"OneTooDeep", streamed([](QDataStream& s) { s << nestedLists(33, 7); })},
        {"EndlessList", streamed([&](QDataStream& s) {
             header(s, QMetaType::QVariantList);
             s << quint32(0xffffffff);
         })},
        {"EndlessStrings", streamed([&](QDataStream& s) {
             header(s, QMetaType::QStringList);
             s << quint32(0xfffffff0) << QString("only one");
         })},
        {"NamedType", streamed([&](QDataStream& s) {
             header(s, QMetaType::User);
             s << QByteArray("QList<QVariantList>") << quint32(0);
         })},
        // Qt's own reader of bit arrays reads before its buffer for this length.
        {"BitArrayOfAllLengths", streamed([&](QDataStream& s) {
             header(s, QMetaType::QBitArray);
             s << quint32(0xffffffff);
         })},
        {"WrappedVariant", streamed([&](QDataStream& s) {
             header(s, QMetaType::QVariant);
             s << QVariant(7);
         })},
        {"Oversized", streamed([](QDataStream& s) { s << QVariant(QByteArray(4 * 1024 * 1024, 'x')); })},
    };
    const QVariantMap fine{{"list", QVariantList{1, "two", QStringList{"x"}}},
                           {"when", QDate(2026, 12, 14)},
                           {"hash", QVariantHash{{"a", 2.5}}}};
    const QVariant deepest = nestedLists(32, 7);
    std::string text = "[Software\\Vendor]\n\"Before\"=\"kept\"\n";
    for (const auto& [name, data] : hostile) {
        text += "\"" + name + "\"=variant:" + data.toBase64().toStdString() + "\n";
    }
    for (const auto& entry : {std::pair<std::string, QVariant>{"Fine", fine}, {"Deepest", deepest}}) {
        const QVariant& value = entry.second;
        text += "\"" + entry.first +
                "\"=variant:" + streamed([&value](QDataStream& s) { s << value; }).toBase64().toStdString() + "\n";
    }
    text += "\"After\"=\"kept\"\n";
    const auto hive = stateDir() / "hostile.reg";
    std::ofstream(hive, std::ios::binary) << text;

    platform::setLogLineSink(&LoggedLines::record);
    LoggedLines::instance().take(platform::LogSeverity::warn);
    QSettings s(QString::fromStdString(hive.string()), platform::registryFormat());
    s.beginGroup("Software/Vendor");
    EXPECT_EQ(s.childKeys(), (QStringList{"After", "Before", "Deepest", "Fine"}));
    EXPECT_EQ(s.value("Fine"), QVariant(fine));
    EXPECT_EQ(s.value("Deepest"), deepest);
    const auto warnings = LoggedLines::instance().take(platform::LogSeverity::warn);
    platform::setLogLineSink(nullptr);
    // One line for all of them: the first one's, with their count.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(": line 3 skipped (unknown value type or unreadable data); " +
                               std::to_string(hostile.size()) + " lines in all"),
              std::string::npos)
        << warnings[0];
}

// Whatever a hive holds (an account writes its own), one read says what it skipped in one line per reason, with the
// first such line and the count, and nothing per line.
TEST_F(RegistryTest, LinesSkippedAreSaidOncePerReadAndReason) {
    using platform::registryformat::maxHiveValues;
    const auto many = [](const std::string& line, int count) {
        std::string text;
        for (int i = 0; i < count; ++i) {
            text += line;
        }
        return text;
    };
    const std::string junk = many("x\n", 200000);
    const std::string everyReason = "\"Orphan\"=\"v\"\n[Soft\\Bad%zz]\n[Soft]\n\"Kept\"=\"yes\"\n\"Odd\"=float:1\n"
                                    "\"\"=\"v\"\n\"Bytes\"=\"\xff\"\n[Unclosed\n";
    const struct {
        const char* what;
        std::string text;
        std::vector<std::string> warnings; // each the tail of a line after the hive's name
        bool kept;                         // "Kept" under "Soft" is read
    } cases[] = {
        {"one junk line", "[Soft]\n\"Kept\"=\"yes\"\nx\n", {": line 3 skipped (unreadable value name)"}, true},
        {"200,000 junk lines before any key",
         junk + "[Soft]\n\"Kept\"=\"yes\"\n",
         {": line 1 skipped (value outside a readable key); 200000 lines in all"},
         true},
        {"every reason, again and again",
         many(everyReason, 5000),
         {": line 1 skipped (value outside a readable key); 5000 lines in all",
          ": line 2 skipped (unreadable key); 10000 lines in all",
          ": line 5 skipped (unknown value type or unreadable data); 5000 lines in all",
          ": line 6 skipped (unreadable value name); 5000 lines in all",
          ": line 7 skipped (not UTF-8); 5000 lines in all"},
         true},
        {"junk lines, then more values than a hive holds",
         junk + "[Soft]\n" +
             [&] {
                 std::string values;
                 for (qsizetype i = 0; i <= maxHiveValues; ++i) {
                     values += "\"v" + std::to_string(i) + "\"=dword:1\n";
                 }
                 return values;
             }(),
         {": line 1 skipped (value outside a readable key); 200000 lines in all",
          " holds more than " + std::to_string(maxHiveValues) + " values; it is not read"},
         false},
    };
    platform::setLogLineSink(&LoggedLines::record);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoggedLines::instance().take(platform::LogSeverity::warn);
        QBuffer device;
        device.setData(QByteArray::fromStdString(c.text));
        ASSERT_TRUE(device.open(QIODevice::ReadOnly));
        QSettings::SettingsMap map;
        EXPECT_TRUE(platform::registryformat::read(device, map));
        EXPECT_EQ(map.value("Soft/Kept").toString(), c.kept ? "yes" : "");
        const auto warnings = LoggedLines::instance().take(platform::LogSeverity::warn);
        ASSERT_EQ(warnings.size(), c.warnings.size()) << (warnings.empty() ? "" : warnings.front());
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            EXPECT_TRUE(warnings[i].starts_with("Registry hive ")) << warnings[i];
            EXPECT_TRUE(warnings[i].ends_with(c.warnings[i])) << warnings[i];
        }
    }
    platform::setLogLineSink(nullptr);
}

// The peak of this process's resident memory since the last call (the kernel's high-water mark, reset each time).
qint64 residentPeakSinceLast() {
    std::ifstream status("/proc/self/status");
    qint64 peakKiB = -1;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) {
            peakKiB = std::stoll(line.substr(6));
        }
    }
    std::ofstream("/proc/self/clear_refs") << "5";
    return peakKiB * 1024;
}

qint64 residentNow() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stoll(line.substr(6)) * 1024;
        }
    }
    return -1;
}

// An account writes its own hive and root reads it: whatever its shape, one read holds and spends memory and time
// linear in the file. Every value is kept under its whole key path, so a long path over many short value lines is
// refused in one line, and a key of many parts is taken apart once, not once per value.
TEST_F(RegistryTest, AReadHoldsAndSpendsLinearInTheHive) {
    using platform::registryformat::maxKeyText;
    const auto keyOf = [](int parts, int partSize) {
        std::string key = "[";
        for (int i = 0; i < parts; ++i) {
            key += std::string(static_cast<std::size_t>(partSize), 'k') + "\\";
        }
        return key + "]\n";
    };
    const auto values = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) {
            text += "\"v" + std::to_string(i) + "\"=dword:1\n";
        }
        return text;
    };
    const struct {
        const char* what;
        std::string text;
        qsizetype read; // values read; none when the hive is refused
    } cases[] = {
        {"a key of 400 parts of 50 characters over 4,000 values", keyOf(400, 50) + values(4000), 0},
        {"a key of 20,000 one-character parts over 2,000 values", keyOf(20000, 1) + values(2000), 0},
        {"20,000 values under the product's key", "[Software\\Tavro\\Agent]\n" + values(20000), 20000},
        {"a key of 10 parts of 8 characters over 2,000 values", keyOf(10, 8) + values(2000), 2000},
    };
    platform::setLogLineSink(&LoggedLines::record);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoggedLines::instance().take(platform::LogSeverity::warn);
        QBuffer device;
        device.setData(QByteArray::fromStdString(c.text));
        ASSERT_TRUE(device.open(QIODevice::ReadOnly));
        QSettings::SettingsMap map;
        const qint64 before = residentNow();
        residentPeakSinceLast();
        QElapsedTimer timer;
        timer.start();
        EXPECT_TRUE(platform::registryformat::read(device, map));
        const qint64 elapsed = timer.elapsed();
        const qint64 grown = residentPeakSinceLast() - before;
        const auto size = static_cast<qint64>(c.text.size());
        // The key text a read may hold (two bytes a character, up to the floor of the bound, then a multiple of the
        // file), a map node and a value per line, and the sanitizers' own room around each allocation.
        EXPECT_LT(grown, 64 * size + 8 * platform::registryformat::maxKeyTextFloor + 8 * 1024 * 1024)
            << grown << " bytes for a file of " << size;
        EXPECT_LT(elapsed, 5000);
        EXPECT_EQ(map.size(), c.read);
        const auto warnings = LoggedLines::instance().take(platform::LogSeverity::warn);
        if (c.read > 0) {
            EXPECT_TRUE(warnings.empty()) << warnings.front();
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].starts_with("Registry hive ")) << warnings[0];
        EXPECT_TRUE(warnings[0].ends_with(" holds more than " + std::to_string(maxKeyText(size)) +
                                          " characters of key paths; it is not read"))
            << warnings[0];
    }
    platform::setLogLineSink(nullptr);
}

// Names that hold the key separators of either side (a backslash written escaped by hand, slashes) keep their
// values' keys when the hive is written back: every value reads from the same key after the next write.
TEST_F(RegistryTest, SeparatorsInNamesKeepTheirKeysThroughAWrite) {
    const auto hive = stateDir() / "separators.reg";
    std::ofstream(hive, std::ios::binary) << "[Software\\Odd%5CName]\n\"Escaped\"=\"a\"\n"
                                          << "[Software\\Two//Slashes/]\n\"Slashed\"=\"b\"\n"
                                          << "[Software]\n\"x//y/\"=\"c\"\n";
    // An escaped backslash stays part of its key's name (QSettings itself reads a backslash in a key it is asked
    // for as a slash, so only the hive's own lines reach that value).
    const QStringList expected = {"Software/Odd\\Name/Escaped", "Software/Two/Slashes/Slashed", "Software/x/y"};
    {
        QSettings s(QString::fromStdString(hive.string()), platform::registryFormat());
        EXPECT_EQ(s.allKeys(), expected);
        s.setValue("Software/Added", 1);
        s.sync();
        ASSERT_EQ(s.status(), QSettings::NoError);
    }
    QSettings again(QString::fromStdString(hive.string()), platform::registryFormat());
    EXPECT_EQ(again.allKeys(), QStringList({"Software/Added"}) + expected);
    EXPECT_EQ(again.value("Software/Two/Slashes/Slashed").toString(), "b");
    EXPECT_EQ(again.value("Software/x/y").toString(), "c");
    std::stringstream written;
    written << std::ifstream(hive, std::ios::binary).rdbuf();
    EXPECT_NE(written.str().find("[Software\\Odd%5cName]"), std::string::npos) << written.str();
}

TEST_F(RegistryTest, PathsFromOutsideNeverLeaveTheRegistryFolder) {
    const QStringList paths = {"HKEY_USERS\\..\\..\\escape", "HKEY_USERS", "HKEY_BOGUS\\..\\x", "", "HKEY_USERS\\a/b"};
    for (const auto& path : paths) {
        auto s = platform::openRegistryPath(path);
        s->setValue("v", 1);
        s->sync();
        const auto file = std::filesystem::weakly_canonical(s->fileName().toStdString());
        const auto root = std::filesystem::weakly_canonical(stateDir() / "registry");
        // A user hive of a name with no account that is not there is not made: the write goes nowhere.
        if (file.string().rfind("/dev/null/", 0) == 0) {
            EXPECT_NE(s->status(), QSettings::NoError) << path.toStdString();
            continue;
        }
        EXPECT_EQ(file.string().rfind(root.string() + "/", 0), 0u) << path.toStdString() << " -> " << file;
    }
    EXPECT_FALSE(std::filesystem::exists(stateDir() / "escape.reg"));
    // Unknown roots do not share keys with each other or with a real hive.
    EXPECT_TRUE(platform::openRegistryPath("HKEY_OTHER")->allKeys().isEmpty());
    EXPECT_TRUE(platform::openRegistryPath("HKEY_LOCAL_MACHINE")->allKeys().isEmpty());
}

TEST_F(RegistryTest, ClassesRootIsPartOfTheMachineHive) {
    platform::openRegistryPath("HKEY_CLASSES_ROOT\\.txt")->setValue("Content Type", "text/plain");
    EXPECT_EQ(platform::openRegistryPath("HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.txt")->value("Content Type"),
              "text/plain");
}

} // namespace
