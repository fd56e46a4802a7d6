#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <gtest/gtest.h>
#include <memory>
#include <set>

namespace {

struct Entry {
    QString context;
    QString source;
    bool finished = false; // a translation that is neither empty nor marked unfinished
    QString translation;
};

// The live entries of a catalogue: every message whose translation is not vanished or obsolete.
std::vector<Entry> liveEntries(const QString& path) {
    std::vector<Entry> entries;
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
                const QString translation = xml.readElementText();
                entries.push_back({context, source, type != "unfinished" && !translation.isEmpty(), translation});
            }
        }
    }
    EXPECT_FALSE(xml.hasError()) << path.toStdString() << ": " << xml.errorString().toStdString();
    return entries;
}

// The project's translation update, run once into a scratch copy of the committed catalogue over the sources of
// both programs and the client's forms: a text written since the catalogue was last refreshed shows there as an
// unfinished entry.
class Catalogue : public testing::Test {
protected:
    static void SetUpTestSuite() {
        const QString sourceDir = qEnvironmentVariable("TAVRO_SOURCE_DIR");
        if (sourceDir.isEmpty()) {
            s_updateErrors = "TAVRO_SOURCE_DIR is not set";
            return;
        }
        s_dir = std::make_unique<QTemporaryDir>();
        s_committed = sourceDir + "/common/i18n/agent_ru_RU.ts";
        s_updated = s_dir->filePath("agent_ru_RU.ts");
        if (!QFile::copy(s_committed, s_updated)) {
            s_updateErrors = "cannot copy " + s_committed.toStdString();
            return;
        }
        QFile::setPermissions(s_updated, QFile::ReadOwner | QFile::WriteOwner);
        QProcess lupdate;
        lupdate.start(TAVRO_LUPDATE, {"-silent", "-locations", "none", sourceDir + "/common", sourceDir + "/commonNet",
                                      sourceDir + "/TavroService/src", sourceDir + "/TavroClient", "-ts", s_updated});
        s_updateOk = lupdate.waitForFinished(300000) && lupdate.exitCode() == 0;
        s_updateErrors = lupdate.readAllStandardError().toStdString();
    }
    static void TearDownTestSuite() { s_dir.reset(); }

    void SetUp() override { ASSERT_TRUE(s_updateOk) << s_updateErrors; }

    static inline std::unique_ptr<QTemporaryDir> s_dir;
    static inline QString s_committed;
    static inline QString s_updated;
    static inline bool s_updateOk = false;
    static inline std::string s_updateErrors;
};

} // namespace

// The service translates only what it sends to the client, so every translated text of either program is one
// the client can show: each has its Russian.
TEST_F(Catalogue, EveryTextTheClientCanShowHasItsRussian) {
    const auto entries = liveEntries(s_updated);
    for (const Entry& entry : entries) {
        EXPECT_TRUE(entry.finished) << entry.context.toStdString() << ": \"" << entry.source.toStdString()
                                    << "\" has no Russian";
    }
    EXPECT_GT(entries.size(), 150u);
}

// The update keeps every entry of the committed catalogue: a text translated through a variable must be marked
// where it is written.
TEST_F(Catalogue, AnUpdateLosesNoEntry) {
    std::set<std::pair<QString, QString>> after;
    for (const Entry& entry : liveEntries(s_updated)) {
        after.emplace(entry.context, entry.source);
    }
    const auto before = liveEntries(s_committed);
    EXPECT_GT(before.size(), 150u);
    for (const Entry& entry : before) {
        EXPECT_EQ(after.count({entry.context, entry.source}), 1u)
            << entry.context.toStdString() << ": \"" << entry.source.toStdString() << "\" would be lost";
    }
}

// A thing of the product keeps one Russian name wherever a text names it, inflected as the sentence needs.
TEST_F(Catalogue, EachTermHasOneRussianName) {
    struct Term {
        const char* english;
        QRegularExpression russian;
    };
    const Term terms[] = {
        {"control channel",
         QRegularExpression(QStringLiteral("канал\\w* управления"), QRegularExpression::UseUnicodePropertiesOption)},
    };
    for (const Term& term : terms) {
        int uses = 0;
        for (const Entry& entry : liveEntries(s_committed)) {
            if (!entry.source.contains(QLatin1String(term.english), Qt::CaseInsensitive)) {
                continue;
            }
            ++uses;
            EXPECT_TRUE(term.russian.match(entry.translation).hasMatch())
                << term.english << ": \"" << entry.source.toStdString() << "\" is \"" << entry.translation.toStdString()
                << "\"";
        }
        EXPECT_GT(uses, 0) << term.english;
    }
}
