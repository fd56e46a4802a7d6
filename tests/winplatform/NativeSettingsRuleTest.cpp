// Every registry access must go through the emulated registry's factory: a QSettings in the native format (or
// made by the organisation/application constructors, which use it) silently writes into the home folder here.
#include <QRegularExpression>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The offending places in one source text, as "line: text".
std::vector<std::string> offences(const std::string& source, bool mayConstructWithFormat) {
    // Any mention of NativeFormat or any setDefaultFormat call is reported, even inside a
    // construction that the file-and-format test below would accept. A NativeFormat construction
    // can therefore be reported twice, once from each loop.
    static const QRegularExpression forbiddenWords(QStringLiteral(R"(\bNativeFormat\b|\bsetDefaultFormat\s*\()"));
    // A QSettings made in place: a variable, a temporary, new, make_unique/make_shared/QSharedPointer.
    static const QRegularExpression construction(
        QStringLiteral(
            R"(\bQSettings\s+\w+\s*(?:[;({]|$)|\bnew\s+QSettings\b|<\s*QSettings\s*>\s*\(|(?<![\w:&*<])QSettings\s*[({])"),
        QRegularExpression::MultilineOption);
    // Each entry is "line: trimmed text". The line number is the count of newlines before the
    // match plus one.
    std::vector<std::string> found;
    const QString text = QString::fromStdString(source);
    auto lineOf = [&text](qsizetype pos) { return text.left(pos).count(u'\n') + 1; };
    auto report = [&](qsizetype pos) {
        // For a one-line sample with no newline, lastIndexOf gives -1 and indexOf gives -1. So
        // start is 0, the length is -1, and mid returns the whole sample as the line.
        const qsizetype start = text.lastIndexOf(u'\n', pos) + 1;
        const qsizetype end = text.indexOf(u'\n', pos);
        found.push_back(std::to_string(lineOf(pos)) + ": " + text.mid(start, end - start).trimmed().toStdString());
    };
    for (auto it = forbiddenWords.globalMatch(text); it.hasNext();) {
        report(it.next().capturedStart());
    }
    for (auto it = construction.globalMatch(text); it.hasNext();) {
        const auto match = it.next();
        // The arguments up to the end of the statement; a file-and-format construction is the factory's own.
        const qsizetype end = text.indexOf(u';', match.capturedEnd());
        const QString statement = text.mid(match.capturedStart(), end - match.capturedStart());
        // registryFormat is accepted only when the caller allows it, which
        // NoSourceConstructsNativeSettings does for the registry factory's own files. Every other
        // file must use IniFormat to pass.
        const bool fileAndFormat = statement.contains(QStringLiteral("IniFormat")) ||
                                   (mayConstructWithFormat && statement.contains(QStringLiteral("registryFormat")));
        if (!fileAndFormat) {
            report(match.capturedStart());
        }
    }
    return found;
}

// Each sample is paired with whether the checker must report it, and all are checked without the
// factory allowance. A reference or pointer to QSettings, or a call that only returns settings,
// must stay silent. Every construction form must be caught: a variable, a temporary, new,
// make_unique.
TEST(NativeSettingsRule, CheckerCatchesEveryFormOfConstruction) {
    const std::vector<std::pair<std::string, bool>> samples = {
        {"QSettings settings;", true},
        {"QSettings settings(\"Tavro\", \"Agent\");", true},
        {"QSettings s{QSettings::SystemScope, \"Tavro\", \"Agent\"};", true},
        {"auto s = new QSettings(this);", true},
        {"auto s = std::make_unique<QSettings>(QSettings::UserScope, org, app);", true},
        {"QSettings(\"HKEY_LOCAL_MACHINE\\\\SOFTWARE\", QSettings::NativeFormat).value(\"x\");", true},
        {"QSettings::setDefaultFormat(QSettings::IniFormat);", true},
        {"QSettings ini(path, QSettings::IniFormat);", false},
        {"void read(QSettings& settings);", false},
        {"std::unique_ptr<QSettings> s = platform::openSettings(QSettings::UserScope, org, app);", false},
        {"QSettings* s = settings.get(); s->value(QSettings::UserScope);", false},
    };
    for (const auto& [sample, bad] : samples) {
        EXPECT_EQ(!offences(sample, false).empty(), bad) << sample;
    }
}

// The test reads TAVRO_SOURCE_DIR and walks five top-level folders, skipping any that are absent.
// It checks only .cpp, .h and .hpp files.
TEST(NativeSettingsRule, NoSourceConstructsNativeSettings) {
    const char* root = std::getenv("TAVRO_SOURCE_DIR");
    ASSERT_NE(root, nullptr);
    std::vector<std::string> all;
    size_t scanned = 0;
    for (const char* dir : {"common", "platform", "TavroService", "TavroClient", "commonNet"}) {
        const auto base = std::filesystem::path(root) / dir;
        if (!std::filesystem::exists(base)) {
            continue;
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(base)) {
            const auto ext = entry.path().extension();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".hpp")) {
                continue;
            }
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            ++scanned;
            // Only the registry factory builds settings on a hive file in its own format.
            const bool factory =
                entry.path().parent_path().filename() == "platform" && entry.path().stem() == "Registry";
            for (const auto& offence : offences(text.str(), factory)) {
                all.push_back(std::filesystem::relative(entry.path(), root).string() + ":" + offence);
            }
        }
    }
    // Requiring more than ten scanned files keeps a wrong root, or folders that are all absent,
    // from passing with nothing checked.
    EXPECT_GT(scanned, 10u);
    for (const auto& offence : all) {
        // Each offence becomes its own failure, shown as the path relative to the root, a colon,
        // then the line number and text.
        ADD_FAILURE() << "QSettings outside the registry factory: " << offence;
    }
}

} // namespace
