#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <gtest/gtest.h>
#include <set>

namespace {

// The contexts of the client's window: every text in them needs its Russian.
const std::set<QString> guiContexts = {
    "TMainWnd",      "ProfileAuthorization", "ProfilesControl",         "ProfileControl",
    "ProfileEditor", "TwoFactorInput",       "DiagnosticsPanel",        "EnterCredentials",
    "AgentTray",     "ServiceConnection",    "WireguardStatisticModel",
};

} // namespace

// Refreshes a copy of the catalogue from the client's sources and forms, as the update target would.
TEST(Catalogue, EveryTextOfTheWindowHasItsRussian) {
    const QString sourceDir = qEnvironmentVariable("TAVRO_SOURCE_DIR");
    ASSERT_FALSE(sourceDir.isEmpty());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString copy = dir.filePath("agent_ru_RU.ts");
    ASSERT_TRUE(QFile::copy(sourceDir + "/common/i18n/agent_ru_RU.ts", copy));

    QProcess lupdate;
    lupdate.start(TAVRO_LUPDATE, {"-silent", "-locations", "none", sourceDir + "/TavroClient", "-ts", copy});
    ASSERT_TRUE(lupdate.waitForFinished(120000));
    ASSERT_EQ(lupdate.exitCode(), 0) << lupdate.readAllStandardError().toStdString();

    QFile file(copy);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&file);
    QString context;
    QString source;
    int checked = 0;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement()) {
            continue;
        }
        if (xml.name() == QLatin1String("name")) {
            context = xml.readElementText();
        } else if (xml.name() == QLatin1String("source")) {
            source = xml.readElementText();
        } else if (xml.name() == QLatin1String("translation") && guiContexts.count(context) != 0) {
            const QString type = xml.attributes().value("type").toString();
            if (type == "vanished" || type == "obsolete") {
                continue;
            }
            ++checked;
            const QString translation = xml.readElementText();
            EXPECT_TRUE(type != "unfinished" && !translation.isEmpty())
                << context.toStdString() << ": \"" << source.toStdString() << "\" has no Russian";
        }
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    EXPECT_GT(checked, 40);
}

namespace {

// The live entries of a catalogue: (context, source) of every message whose translation is not vanished or obsolete.
std::set<std::pair<QString, QString>> liveEntries(const QString& path) {
    std::set<std::pair<QString, QString>> entries;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << path.toStdString();
        return entries;
    }
    QXmlStreamReader xml(&file);
    QString context;
    QString source;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement()) {
            continue;
        }
        if (xml.name() == QLatin1String("name")) {
            context = xml.readElementText();
        } else if (xml.name() == QLatin1String("source")) {
            source = xml.readElementText();
        } else if (xml.name() == QLatin1String("translation")) {
            const QString type = xml.attributes().value("type").toString();
            if (type != "vanished" && type != "obsolete") {
                entries.emplace(context, source);
            }
        }
    }
    EXPECT_FALSE(xml.hasError()) << path.toStdString() << ": " << xml.errorString().toStdString();
    return entries;
}

} // namespace

// The project's translation update, run into a scratch copy over the sources of both programs, keeps every entry
// of the committed catalogue: a text translated through a variable must be marked where it is written.
TEST(Catalogue, AnUpdateLosesNoEntry) {
    const QString sourceDir = qEnvironmentVariable("TAVRO_SOURCE_DIR");
    ASSERT_FALSE(sourceDir.isEmpty());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString committed = sourceDir + "/common/i18n/agent_ru_RU.ts";
    const QString copy = dir.filePath("agent_ru_RU.ts");
    ASSERT_TRUE(QFile::copy(committed, copy));
    QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner);

    QProcess lupdate;
    lupdate.start(TAVRO_LUPDATE, {"-silent", "-locations", "none", sourceDir + "/common", sourceDir + "/commonNet",
                                  sourceDir + "/TavroService/src", sourceDir + "/TavroClient", "-ts", copy});
    ASSERT_TRUE(lupdate.waitForFinished(300000));
    ASSERT_EQ(lupdate.exitCode(), 0) << lupdate.readAllStandardError().toStdString();

    const auto before = liveEntries(committed);
    const auto after = liveEntries(copy);
    EXPECT_GT(before.size(), 150u);
    for (const auto& [context, source] : before) {
        EXPECT_EQ(after.count({context, source}), 1u)
            << context.toStdString() << ": \"" << source.toStdString() << "\" would be lost";
    }
}
