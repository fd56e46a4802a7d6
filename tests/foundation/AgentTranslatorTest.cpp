/*
 * Tests AgentTranslator's choice of catalogue by locale, its installation into the running
 * application, Qt's own catalogue, and that the embedded .qm resource is byte-identical to the
 * built file and sits inside both program binaries. TranslatorLog attaches a sink to
 * AgentTranslator::logger and raises it to debug, so each test compares exact "level|message"
 * lines. take() returns and clears what was written, so each check sees only the lines of the
 * calls since the last take(). The install test dereferences QCoreApplication::instance(), so an
 * application object must exist when it runs.
 */
#include "AgentTranslator.h"

#include <QFile>
#include <QResource>
#include <gtest/gtest.h>
#include <memory>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>

namespace {

// Collects the translator's log lines ("level|message") for the test's duration.
class TranslatorLog {
public:
    // The sink writes into m_lines, which is declared before m_sink and is therefore constructed
    // first.
    TranslatorLog() : m_sink(std::make_shared<spdlog::sinks::ostream_sink_st>(m_lines)) {
        m_sink->set_pattern("%l|%v");
        // The destructor pops the last sink, so loggers must be destroyed in reverse order of
        // creation, and nothing else may append a sink to this logger in between.
        AgentTranslator::logger->sinks().push_back(m_sink);
        m_oldLevel = AgentTranslator::logger->level();
        AgentTranslator::logger->set_level(spdlog::level::debug);
    }
    ~TranslatorLog() {
        AgentTranslator::logger->set_level(m_oldLevel);
        AgentTranslator::logger->sinks().pop_back();
    }
    std::string take() {
        std::string text = m_lines.str();
        // Clearing the stream means the next take() returns only lines written after this call.
        m_lines.str({});
        return text;
    }

private:
    std::ostringstream m_lines;
    std::shared_ptr<spdlog::sinks::ostream_sink_st> m_sink;
    spdlog::level::level_enum m_oldLevel = spdlog::level::info;
};

QByteArray readFile(const QString& path) {
    QFile file(path);
    // A missing or unreadable file gives an empty array, which the check on each program binary
    // turns into a failure.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST(AgentTranslator, LoadsTheEmbeddedCatalogueForRussianLocalesOnly) {
    TranslatorLog log;
    // The embedded catalogue is expected only for ru_RU with or without a suffix: bare "ru", other
    // languages and the empty string give nullptr. Success and failure each log exactly one debug
    // line naming the locale.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"ru_RU", true}, {"ru_RU.UTF-8", true}, {"ru", false}, {"de_DE", false}, {"", false}, {"en_US", false},
    };
    for (const auto& [locale, loads] : cases) {
        // The caller owns the returned translator.
        std::unique_ptr<QTranslator> translator(AgentTranslator::getTranslator(locale));
        EXPECT_EQ(translator != nullptr, loads) << locale;
        EXPECT_EQ(log.take(), std::string("debug|") + (loads ? "SUCCESS" : "FAILED") +
                                  " Load translation: Current system locale: " + locale + "\n");
    }
}

TEST(AgentTranslator, InstallsOnlyALoadedCatalogue) {
    TranslatorLog log;
    auto& app = *QCoreApplication::instance();

    // A null translator and an empty one are refused with distinct messages.
    EXPECT_FALSE(AgentTranslator::installTranslator(app, nullptr));
    EXPECT_EQ(log.take(), "debug|FAILED install translator to app. Translator is nullptr\n");

    QTranslator empty;
    EXPECT_FALSE(AgentTranslator::installTranslator(app, &empty));
    EXPECT_EQ(log.take(), "debug|FAILED install translator to app. Translator is empty\n");
    // The source text comes back unchanged, which shows the refused translator was not installed.
    EXPECT_EQ(QCoreApplication::translate("TavroService", "Disconnected"), "Disconnected");

    std::unique_ptr<QTranslator> russian(AgentTranslator::getTranslator("ru_RU"));
    ASSERT_NE(russian, nullptr);
    // Discards the load's own log line so that only the install line is compared.
    log.take();
    EXPECT_TRUE(AgentTranslator::installTranslator(app, russian.get()));
    EXPECT_EQ(log.take(), "debug|SUCCESS install translator to app.\n");
    EXPECT_EQ(QCoreApplication::translate("TavroService", "Disconnected"), "Отключено");
    // The single-sign-on errors are QObject's texts.
    EXPECT_EQ(QObject::tr("AcquireCredentialsHandle failed"),
              "Не удалось получить учётные данные (AcquireCredentialsHandle)");
    EXPECT_EQ(QObject::tr("Invalid SSO authorization state - impossible to generate token"),
              "Недопустимое состояние SSO-авторизации - невозможно создать токен");
    // The application is shared by every test in the process, so the translator is removed before
    // unique_ptr destroys it.
    QCoreApplication::removeTranslator(russian.get());
}

TEST(AgentTranslator, BothProgramsCarryTheSameUncompressedCatalogue) {
    const QResource resource(":/i18n/agent_ru_RU.qm");
    ASSERT_TRUE(resource.isValid());
    // Without compression the raw catalogue bytes appear verbatim in each binary, which the
    // contains() check below relies on.
    EXPECT_EQ(resource.compressionAlgorithm(), QResource::NoCompression);
    const QByteArray embedded = resource.uncompressedData();

    const QString binaryDir = qEnvironmentVariable("TAVRO_BINARY_DIR");
    EXPECT_EQ(embedded, readFile(binaryDir + "/common/agent_ru_RU.qm"));
    for (const char* program : {"/bin/TavroService", "/bin/TavroClient"}) {
        const QByteArray binary = readFile(binaryDir + program);
        ASSERT_FALSE(binary.isEmpty()) << program;
        EXPECT_TRUE(binary.contains(embedded)) << program;
    }
}

// Qt's own catalogue from the system's Qt translations (Debian's qt6-translations-l10n), found for a Russian
// locale whatever its suffix, and for nothing Qt has no catalogue of.
TEST(AgentTranslator, LoadsQtsOwnCatalogueWhereTheSystemHasIt) {
    // Unlike the embedded catalogue, Qt's own catalogue is expected for bare "ru" as well.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"ru_RU", true}, {"ru_RU.UTF-8", true}, {"ru", true}, {"xx_YY", false}, {"", false},
    };
    for (const auto& [locale, loads] : cases) {
        std::unique_ptr<QTranslator> translator(AgentTranslator::getQtTranslator(locale));
        // ASSERT rather than EXPECT, because the branch below uses the translator.
        ASSERT_EQ(translator != nullptr, loads) << locale;
        if (translator) {
            EXPECT_EQ(translator->translate("QFileDialog", "&Choose"), "&Выбрать") << locale;
            EXPECT_EQ(translator->translate("QFileDialog", "Look in:"), "Перейти к:") << locale;
        }
    }
}
