#include "Logger.h"
#include "Exception.h"
#include "StateDirFixture.h"
#include "X509cert/X509Certificate.h"
#include "platform/EventLog.h"

#include <QDateTime>
#include <QXmlStreamReader>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

static const auto logger = tavro_logger::createLogger(__FILE__);

namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The file's lines, each of which must end with CR LF.
std::vector<std::string> crlfLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t end = text.find("\r\n", position);
        if (end == std::string::npos) {
            ADD_FAILURE() << "unterminated line: " << text.substr(position, 200);
            break;
        }
        lines.push_back(text.substr(position, end - position));
        position = end + 2;
    }
    return lines;
}

std::vector<std::string> eventRecords(const std::filesystem::path& stateDir) {
    std::vector<std::string> records;
    std::istringstream in(readFile(stateDir / "eventlog" / "Application.log"));
    for (std::string line; std::getline(in, line);) {
        records.push_back(line);
    }
    return records;
}

// A line of the file and console: one-letter level, local time to the second, logger name, message.
const std::regex linePattern(R"(^([TDIWEC])\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\]\[LoggerTest\]: ([^\r\n\x1b]*)$)");

class LoggerTest : public tavro::test::StateDirFixture {
protected:
    void SetUp() override {
        StateDirFixture::SetUp();
        // Keeps the log file of a non-root run inside the test's own folder too.
        m_oldTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QByteArray::fromStdString(stateDir().string()));
        tavro_logger::setProgramName("/opt/tavro/LoggingTest");
    }
    void TearDown() override {
        tavro_logger::disableLogToFile();
        tavro_logger::resetLogLevel();
        qputenv("TMPDIR", m_oldTmp);
        StateDirFixture::TearDown();
    }

    std::vector<std::string> fileMessages() {
        std::vector<std::string> messages;
        for (const auto& line : crlfLines(readFile(tavro_logger::logFilePath()))) {
            std::smatch match;
            if (!std::regex_match(line, match, linePattern)) {
                ADD_FAILURE() << "malformed line: " << line.substr(0, 200);
                continue;
            }
            messages.push_back(match[1].str() + " " + match[3].str());
        }
        return messages;
    }

private:
    QByteArray m_oldTmp;
};

} // namespace

TEST_F(LoggerTest, FileLinesHaveTheExactForm) {
    if (::geteuid() == 0) {
        // The service's file goes to a private folder of the state directory, never to the shared /tmp.
        const auto dir = stateDir() / "systemprofile" / "AppData" / "Local" / "Temp";
        EXPECT_EQ(tavro_logger::logFilePath(), dir / "LoggingTest_log.txt");
        struct stat info {};
        ASSERT_EQ(::stat(dir.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    tavro_logger::setLogLevel(LogLevel::trace);
    tavro_logger::enableLogToFile();
    logger->trace("trace {}", 1);
    logger->debug("debug {}", QString("two"));
    logger->info("info {:>5}|{:.3}", QString("ab"), QByteArray("abcdef"));
    logger->warn("warn {}", WindowsErrorCode(0));
    logger->error("error");
    logger->critical("critical");
    tavro_logger::disableLogToFile();

    const std::string text = readFile(tavro_logger::logFilePath());
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    const auto lines = crlfLines(text);
    ASSERT_EQ(lines.size(), 6u) << text;
    const std::vector<std::string> expected = {
        "T trace 1", "D debug two", "I info    ab|abc", "W warn Win Error = 0: No Error", "E error", "C critical",
    };
    const auto now = QDateTime::currentDateTime();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch match;
        const std::string& line = lines[i];
        ASSERT_TRUE(std::regex_match(line, match, linePattern)) << line;
        EXPECT_EQ(match[1].str() + " " + match[3].str(), expected[i]);
        const auto stamp = QDateTime::fromString(QString::fromStdString(match[2].str()), "yyyy-MM-dd HH:mm:ss");
        EXPECT_LE(std::abs(stamp.secsTo(now)), 5) << match[2].str(); // local time
    }
}

TEST_F(LoggerTest, FileLoggingIsAnOnOffSwitchThatAppends) {
    tavro_logger::enableLogToFile();
    tavro_logger::enableLogToFile();
    EXPECT_TRUE(tavro_logger::isLogToFileEnabled());
    logger->info("one");
    logger->debug("dropped at the default level");
    tavro_logger::disableLogToFile();
    tavro_logger::disableLogToFile();
    EXPECT_FALSE(tavro_logger::isLogToFileEnabled());
    logger->info("lost while off");
    tavro_logger::enableLogToFile();
    logger->info("two");
    tavro_logger::disableLogToFile();

    EXPECT_EQ(fileMessages(), (std::vector<std::string>{"I one", "I two"}));
}

TEST_F(LoggerTest, RotationKeepsAtMostFourFiles) {
#if defined(__SANITIZE_THREAD__)
    // Single-threaded and slow under ThreadSanitizer (26 MB through two sinks); the other builds run it.
    GTEST_SKIP();
#endif
    tavro_logger::enableLogToFile();
    const std::string big(100 * 1024, 'x');
    const std::size_t count = 5 * tavro_logger::logFileSize / big.size() + 10;
    for (std::size_t i = 0; i < count; ++i) {
        logger->info("{}", big);
    }
    tavro_logger::disableLogToFile();

    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tavro_logger::logFilePath().parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("LoggingTest_log", 0) == 0) {
            names.insert(name);
            EXPECT_LE(entry.file_size(), tavro_logger::logFileSize) << name;
        }
    }
    EXPECT_EQ(names, (std::set<std::string>{"LoggingTest_log.txt", "LoggingTest_log.1.txt", "LoggingTest_log.2.txt",
                                            "LoggingTest_log.3.txt"}));
}

TEST_F(LoggerTest, ProgramNameIsCheckedAndNamesTheEventSource) {
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"/opt/Tavro Client/Tavro Client", "Wrong logger name:  Tavro Client"},
        {"/usr/bin/agent.v2.bin", "Wrong logger name:  agent.v2"},
        {"/usr/bin/Клиент", "Wrong logger name:  Клиент"},
        {"", "Wrong logger name:  "},
    };
    for (const auto& [argv0, message] : refused) {
        try {
            tavro_logger::setProgramName(argv0);
            ADD_FAILURE() << argv0 << " accepted";
        } catch (const tavro::Exception& e) {
            EXPECT_EQ(e.what(), message);
        }
        EXPECT_EQ(tavro_logger::programName(), "LoggingTest");
    }
    logger->info("after refusals");

    tavro_logger::setProgramName("/usr/sbin/TavroService");
    EXPECT_EQ(tavro_logger::programName(), "TavroService");
    EXPECT_EQ(tavro_logger::logFilePath().filename(), "TavroService_log.txt");
    logger->info("as the service");

    const auto records = eventRecords(stateDir());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].find(R"(<Provider Name="LoggingTest"/>)"), std::string::npos) << records[0];
    EXPECT_NE(records[1].find(R"(<Provider Name="TavroService"/>)"), std::string::npos) << records[1];
}

TEST_F(LoggerTest, EventLogGetsOneRecordPerMessage) {
    tavro_logger::setLogLevel(LogLevel::debug);
    tavro_logger::enableLogToFile();
    logger->trace("below the level");
    logger->debug("a & <b>");
    logger->info("info");
    logger->warn("warn");
    logger->error("error");
    logger->critical("critical");

    const auto records = eventRecords(stateDir());
    ASSERT_EQ(records.size(), 5u);
    const std::vector<std::pair<int, std::string>> expected = {
        {4, "LoggerTest: a &amp; &lt;b&gt;"},
        {4, "LoggerTest: info"},
        {3, "LoggerTest: warn"},
        {2, "LoggerTest: error"},
        {2, "LoggerTest: critical"},
    };
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& record = records[i];
        EXPECT_NE(record.find(R"(<Provider Name="LoggingTest"/><EventID>1000</EventID>)"), std::string::npos) << record;
        EXPECT_NE(record.find("<Level>" + std::to_string(expected[i].first) + "</Level>"), std::string::npos) << record;
        EXPECT_NE(record.find("<Data>" + expected[i].second + "</Data>"), std::string::npos) << record;
        EXPECT_TRUE(std::regex_search(record, std::regex(R"(SystemTime="[0-9T:.-]+Z")"))) << record;
        EXPECT_NE(record.find("ProcessID=\"" + std::to_string(::getpid()) + "\""), std::string::npos) << record;
    }
    EXPECT_EQ(fileMessages().size(), 5u);
}

// Whatever a message holds, each record parses as XML and its data is the message, with U+FFFD for what XML
// cannot carry.
TEST_F(LoggerTest, EventRecordsAreWellFormedXmlWhateverTheMessageHolds) {
    using namespace std::string_literals;
    const std::vector<std::pair<std::string, QString>> cases = {
        {"bell \a, escape \x1b, tab\tend", QString::fromUtf8("bell \uFFFD, escape \uFFFD, tab\tend")},
        {"nul \0 inside"s, QString::fromUtf8("nul \uFFFD inside")},
        {"<&\"> and \r\n", "<&\"> and \r\n"},
        {"cut \xE2\x82 euro \xE2\x82\xAC", QString::fromUtf8("cut \uFFFD\uFFFD euro \u20AC")},
        {"lone \x80 and \xFF", QString::fromUtf8("lone \uFFFD and \uFFFD")},
        {"surrogate \xED\xA0\x80", QString::fromUtf8("surrogate \uFFFD\uFFFD\uFFFD")},
        {"overlong \xC0\xAF", QString::fromUtf8("overlong \uFFFD\uFFFD")},
        {"noncharacter \xEF\xBF\xBF", QString::fromUtf8("noncharacter \uFFFD")},
        {"\xD0\x9A\xD0\xB8\xD1\x80 \xF0\x9F\x98\x80", QString::fromUtf8("\u041A\u0438\u0440 \U0001F600")},
    };
    for (const auto& [message, expected] : cases) {
        logger->info("{}", message);
    }
    const auto records = eventRecords(stateDir());
    ASSERT_EQ(records.size(), cases.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        QXmlStreamReader reader(QByteArray::fromStdString(records[i]));
        QString data;
        while (!reader.atEnd()) {
            if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == u"Data") {
                data = reader.readElementText();
            }
        }
        EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString() << ": " << records[i];
        EXPECT_EQ(data, "LoggerTest: " + cases[i].second) << records[i];
    }
}

// Whatever text carries a private key, no sink receives it: the event log every user may read, the file and the
// console get the key's armour lines only.
TEST_F(LoggerTest, NoSinkReceivesAPrivateKey) {
    const X509Certificate key(X509Certificate::KeyType::EC);
    const std::string pem = key.getPrivateKeyPem();
    std::vector<std::string> bodyLines;
    std::istringstream in(pem);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("-----", 0) != 0 && !line.empty()) {
            bodyLines.push_back(line);
        }
    }
    ASSERT_FALSE(bodyLines.empty());
    std::string escaped = pem;
    for (std::size_t at = 0; (at = escaped.find('\n', at)) != std::string::npos; at += 2) {
        escaped.replace(at, 1, "\\n");
    }

    tavro_logger::enableLogToFile();
    logger->info("{}", pem);
    logger->warn("Received message from Client: {{\"cert\":\"{}\"}}", escaped);
    logger->error("Failed to parse: {}", pem.substr(0, pem.size() / 2));

    const std::string records = readFile(stateDir() / "eventlog" / "Application.log");
    const std::string file = readFile(tavro_logger::logFilePath());
    ASSERT_EQ(eventRecords(stateDir()).size(), 3u);
    for (const auto& line : bodyLines) {
        EXPECT_EQ(records.find(line), std::string::npos) << line;
        EXPECT_EQ(file.find(line), std::string::npos) << line;
    }
    EXPECT_NE(records.find("-----BEGIN PRIVATE KEY-----*****-----END PRIVATE KEY-----"), std::string::npos) << records;
    EXPECT_NE(file.find("Failed to parse: -----BEGIN PRIVATE KEY-----*****\r\n"), std::string::npos) << file;
}

TEST_F(LoggerTest, FourThreadsLogWhileFileLoggingToggles) {
    const std::string payload(200, 'p');
    std::atomic<bool> stop{false};
    std::atomic<long> logged{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            // Bounded, so that every record fits within the event log's size and must be kept.
            for (long i = 0; !stop.load() && i < 2000; ++i) {
                logger->info("worker {} line {} {}", t, i, payload);
                ++logged;
            }
        });
    }
    for (int i = 0; i < 1000; ++i) {
        tavro_logger::enableLogToFile();
        tavro_logger::disableLogToFile();
    }
    stop = true;
    for (auto& worker : workers) {
        worker.join();
    }

    const std::regex message("I worker [0-3] line [0-9]+ " + payload);
    const auto messages = fileMessages();
    for (const auto& text : messages) {
        ASSERT_TRUE(std::regex_match(text, message)) << text.substr(0, 200);
    }
    EXPECT_EQ(static_cast<long>(eventRecords(stateDir()).size()), logged.load());
}

// Last: the console sink, once attached, stays for the rest of the program.
TEST_F(LoggerTest, ConsoleSinkOnlyWhenForcedOrOnATerminal) {
    if (::isatty(STDERR_FILENO) == 0) {
        testing::internal::CaptureStderr();
        tavro_logger::setLogToStdErr(false);
        logger->info("not on the console");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    testing::internal::CaptureStderr();
    tavro_logger::setLogToStdErr(true);
    tavro_logger::setLogToStdErr(true);
    logger->warn("on the console");
    const std::string text = testing::internal::GetCapturedStderr();
    const auto lines = crlfLines(text);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_TRUE(std::regex_match(lines[0], linePattern)) << lines[0];
    EXPECT_NE(lines[0].find("]: on the console"), std::string::npos);
}
