#include "platform/EventLog.h"
#include "DiagnosticsSupport.h"
#include "EventLogSink.h"
#include "EventRecordLine.h"
#include "LogCapture.h"
#include "LogCollectTask.h"
#include "StateDirFixture.h"

#include <QJsonArray>
#include <QJsonObject>
#include <chrono>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

std::string systemTime(system_clock::time_point at) {
    const auto t = system_clock::to_time_t(at);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.123456789Z", &tm);
    return text;
}

// One record line; parts left empty are left out.
std::string record(const std::string& provider, const std::string& time, const std::string& level,
                   const std::string& eventId, bool execution, const std::string& eventData) {
    std::string xml = "<Event xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\"><System>";
    xml += "<Provider Name=\"" + provider + "\"/>";
    xml += "<EventID>" + eventId + "</EventID>";
    xml += "<Level>" + level + "</Level>";
    xml += time.empty() ? "<TimeCreated/>" : "<TimeCreated SystemTime=\"" + time + "\"/>";
    if (execution) {
        xml += "<Execution ProcessID=\"42\" ThreadID=\"43\"/>";
    }
    xml += "<Computer>HOST</Computer></System>" + eventData + "</Event>";
    return xml;
}

std::vector<QJsonObject> collect(const std::string& source) {
    LogCollectTask task("diagnostics_t", "logs/x.json", "ServiceLogCollectTask", source, 48);
    EXPECT_TRUE(task.execute());
    const auto file = std::get<std::shared_ptr<TemporaryFile>>(task.data());
    file->seekBegin();
    std::string bytes;
    std::array<char, TemporaryFile::blockSize> block{};
    while (!file->eof()) {
        bytes.append(block.data(), file->read(block));
    }
    EXPECT_TRUE(bytes.empty() || bytes.back() == '\n');
    std::vector<QJsonObject> lines;
    for (const auto& line : QByteArray::fromStdString(bytes).split('\n')) {
        if (!line.isEmpty()) {
            lines.push_back(QJsonDocument::fromJson(line).object());
        }
    }
    return lines;
}

class EventLogTest : public tavro::test::StateDirFixture {
protected:
    void SetUp() override {
        StateDirFixture::SetUp();
        fs::create_directories(stateDir() / "eventlog");
    }
    fs::path channel() const { return stateDir() / "eventlog" / "Application.log"; }
};

TEST_F(EventLogTest, RecordsBecomeLinesInTimeOrder) {
    const auto now = system_clock::now();
    const std::string data = "<EventData><Data>hello</Data></EventData>";
    {
        std::ofstream out(channel());
        out << record("TavroService", systemTime(now - hours(49)), "4", "1000", true, data) << "\n"; // too old
        out << record("TavroService", systemTime(now - hours(3)), "4", "1000", true, data) << "\n";
        out << record("TavroService", "", "4", "1", true, "<EventData><Data>no time</Data></EventData>") << "\n";
        out << "not a record at all\n";
        out << "<Event>" << std::string(2 * 1024 * 1024, 'x') << "</Event>\n";
        out << record("TavroClient", systemTime(now - hours(2)), "4", "7", true, data) << "\n"; // other source
        out << record("TavroService", systemTime(now - hours(1)), "", "", false,
                      "<EventData><Data>a</Data><Data>b</Data></EventData>")
            << "\n";
        out << record("TavroService", systemTime(now - minutes(50)), "abc", "2", true, "<EventData/>") << "\n";
        out << record("TavroService", systemTime(now - minutes(40)), "9", "3", true, data) << "\n";
        out << record("TavroService", systemTime(now - minutes(30)), "2", "4", true, "") << "\n"; // no EventData
    }
    // A non-root writer's file, merged by time; a file whose name is not its owner's uid is passed over.
    tavro::test::TestUser user;
    ASSERT_TRUE(user.valid());
    const auto userDir = stateDir() / "eventlog" / "Application.d";
    fs::create_directories(userDir);
    const auto own = userDir / (std::to_string(user.uid()) + ".log");
    std::ofstream(own) << record("TavroService", systemTime(now - minutes(55)), "3", "5", true,
                                 "<EventData><Data>from the user</Data></EventData>")
                       << "\n";
    ASSERT_EQ(::chown(own.c_str(), user.uid(), user.gid()), 0);
    std::ofstream(userDir / "4242.log") << record("TavroService", systemTime(now - minutes(54)), "3", "5", true,
                                                  "<EventData><Data>forged</Data></EventData>")
                                        << "\n";
    // A link is never followed, even to a file its name's owner owns.
    const auto linked = stateDir() / "linked-record";
    std::ofstream(linked) << record("TavroService", systemTime(now - minutes(53)), "3", "5", true,
                                    "<EventData><Data>through a link</Data></EventData>")
                          << "\n";
    fs::create_symlink(linked, userDir / "0.log");

    tavro::test::LogCapture capture("LogCollectTask");
    const auto lines = collect("TavroService");
    ASSERT_EQ(lines.size(), 6u);

    EXPECT_EQ(lines[0]["msg"], "hello");
    EXPECT_EQ(lines[0]["lvl"], "INFO");
    EXPECT_EQ(lines[0]["comp"], "TavroService");
    EXPECT_EQ(lines[0]["comp_name"], "HOST");
    EXPECT_EQ(lines[0]["type"], "logs");
    EXPECT_EQ(lines[0]["data"].toObject(), (QJsonObject{{"eid", 1000}, {"pid", 42}, {"tid", 43}}));
    EXPECT_FALSE(lines[0]["ts"].toString().isEmpty());
    EXPECT_NE(lines[0]["ts"], "null");

    EXPECT_EQ(lines[1]["msg"], "no time");
    EXPECT_EQ(lines[1]["ts"], "null");

    EXPECT_EQ(lines[2]["msg"], "ab");
    EXPECT_TRUE(lines[2]["lvl"].isNull());
    EXPECT_EQ(lines[2]["data"].toObject(), (QJsonObject{{"eid", -1}}));

    EXPECT_EQ(lines[3]["msg"], "from the user");
    EXPECT_EQ(lines[3]["lvl"], "WARNING");

    EXPECT_EQ(lines[4]["lvl"], "LOG_ALWAYS");
    EXPECT_FALSE(lines[4].contains("msg")); // EventData without Data

    EXPECT_TRUE(lines[5]["lvl"].isNull()); // level 9
    EXPECT_EQ(lines[5]["msg"], "hello");

    int skipped = 0;
    for (const auto& line : capture.lines()) {
        skipped += line.level == spdlog::level::warn && line.text.find("Skipped") != std::string::npos;
    }
    EXPECT_EQ(skipped, 2);
}

TEST_F(EventLogTest, TimesOutsideTheClocksRangeInAUsersFileAreSkippedWithAWarning) {
    const char* outOfRange[] = {"0000-01-01T00:00:00Z", "0000-02-29T23:59:59.999999999Z", "1600-01-01T00:00:00Z",
                                "2262-04-12T00:00:00Z", "9999-12-31T23:59:59Z"};
    const auto now = system_clock::now();
    tavro::test::TestUser user;
    ASSERT_TRUE(user.valid());
    const auto userDir = stateDir() / "eventlog" / "Application.d";
    fs::create_directories(userDir);
    const auto own = userDir / (std::to_string(user.uid()) + ".log");
    {
        std::ofstream out(own);
        for (const char* time : outOfRange) {
            out << record("TavroService", time, "4", "1000", true, "<EventData><Data>odd</Data></EventData>") << "\n";
        }
        out << record("TavroService", systemTime(now - minutes(5)), "4", "1000", true,
                      "<EventData><Data>in range</Data></EventData>")
            << "\n";
    }
    ASSERT_EQ(::chown(own.c_str(), user.uid(), user.gid()), 0);

    tavro::test::LogCapture capture("LogCollectTask");
    const auto lines = collect("TavroService");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["msg"], "in range");
    // Once for the file, with the count.
    std::vector<std::string> skipped;
    for (const auto& line : capture.lines()) {
        if (line.level == spdlog::level::warn && line.text.find("unreadable time") != std::string::npos) {
            skipped.push_back(line.text);
        }
    }
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_NE(skipped[0].find(own.string() + ": " + std::to_string(std::size(outOfRange)) + " lines"),
              std::string::npos)
        << skipped[0];
}

// A user fills its own file with what a collection passes over: lines that are no record, records whose time cannot
// be read, records that are no readable XML. The collection says each once, with the count, and still gives the
// user's readable record.
TEST_F(EventLogTest, WhatAUsersFileHoldsCostsACollectionAFewWarnings) {
    tavro::test::TestUser user;
    ASSERT_TRUE(user.valid());
    const auto userDir = stateDir() / "eventlog" / "Application.d";
    fs::create_directories(userDir);
    const auto own = userDir / (std::to_string(user.uid()) + ".log");
    const auto now = system_clock::now();
    constexpr int each = 5000;
    {
        std::ofstream out(own);
        for (int i = 0; i < each; ++i) {
            out << "x\n";
            out << record("TavroService", "soon", "4", "1000", true, "<EventData><Data>odd</Data></EventData>") << "\n";
            out << record("TavroService", systemTime(now - minutes(6)), "4", "1000", true,
                          "<EventData><Data>a<b</Data></EventData>")
                << "\n";
        }
        out << record("TavroService", systemTime(now - minutes(5)), "4", "1000", true,
                      "<EventData><Data>readable</Data></EventData>")
            << "\n";
    }
    ASSERT_EQ(::chown(own.c_str(), user.uid(), user.gid()), 0);

    tavro::test::LogCapture capture("LogCollectTask");
    const auto lines = collect("TavroService");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["msg"], "readable");
    std::vector<std::string> warnings;
    for (const auto& line : capture.lines()) {
        if (line.level == spdlog::level::warn) {
            warnings.push_back(line.text);
        }
    }
    const std::string count = std::to_string(each) + " lines";
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "Skipped an event-log record that is not readable XML",
                  "Skipped an event-log line: unparsable record in " + own.string() + ": " + count,
                  "Skipped an event-log line: record with an unreadable time in " + own.string() + ": " + count,
                  "Skipped " + std::to_string(each - 1) + " more event-log records that are not readable XML",
              }));
}

// A user makes its own event-log file a sparse file of 15 TiB with a record at its end: the collection reads the
// bound at most, so it ends within seconds with the newest record and one warning that says the bound.
TEST_F(EventLogTest, AUsersHugeSparseFileCostsACollectionTheBoundAndOneWarning) {
    tavro::test::TestUser user;
    ASSERT_TRUE(user.valid());
    const auto userDir = stateDir() / "eventlog" / "Application.d";
    fs::create_directories(userDir);
    const auto own = userDir / (std::to_string(user.uid()) + ".log");
    const auto now = system_clock::now();
    {
        std::ofstream out(own);
        out << record("TavroService", systemTime(now - minutes(10)), "4", "1000", true,
                      "<EventData><Data>before the hole</Data></EventData>")
            << "\n";
    }
    fs::resize_file(own, 15ULL << 40);
    {
        std::ofstream out(own, std::ios::app);
        out << "\n"
            << record("TavroService", systemTime(now - minutes(5)), "4", "1000", true,
                      "<EventData><Data>at the end</Data></EventData>")
            << "\n";
    }
    ASSERT_EQ(::chown(own.c_str(), user.uid(), user.gid()), 0);

    tavro::test::LogCapture capture("LogCollectTask");
    const auto start = steady_clock::now();
    const auto lines = collect("TavroService");
    EXPECT_LT(steady_clock::now() - start, seconds(5));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["msg"], "at the end");
    std::vector<std::string> warnings;
    for (const auto& line : capture.lines()) {
        if (line.level == spdlog::level::warn) {
            warnings.push_back(line.text);
        }
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(own.string()), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(std::to_string(platform::eventlog::maxReadSize("Application"))), std::string::npos)
        << warnings[0];
}

TEST_F(EventLogTest, NoRecordsGiveAnEmptyEntryAndALoggedWarningAppears) {
    EXPECT_TRUE(collect("TavroService").empty()); // no channel file at all

    auto logger = std::make_shared<spdlog::logger>("DiagnosticsProbe",
                                                   std::make_shared<tavro_logger::EventLogSink>("TavroService"));
    logger->warn("something to look at");
    const auto lines = collect("TavroService");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["lvl"], "WARNING");
    EXPECT_EQ(lines[0]["msg"], "DiagnosticsProbe: something to look at");
}

TEST_F(EventLogTest, SecretsAreMasked) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {R"(Send: {"password":"hunter2","user":"u"})", R"(Send: {"password":"*******","user":"u"})"},
        {R"({"access_token": "abc\"d", "token":"xyz"})", R"({"access_token": "*****", "token":"***"})"},
        {R"({"pkey":"-----BEGIN PRIVATE KEY-----\nAAA\n-----END PRIVATE KEY-----\n"})",
         R"({"pkey":")" + std::string(58, '*') + R"("})"},
        {"key\n-----BEGIN PRIVATE KEY-----\nMIIEv\nQQQ\n-----END PRIVATE KEY-----\ntail",
         "key\n-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\ntail"},
        {"-----BEGIN EC PRIVATE KEY-----\nMHcC", "-----BEGIN EC PRIVATE KEY-----"},
        {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
         "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
        {R"("my_token":"keep" "password": 5)", R"("my_token":"keep" "password": 5)"},
        {"{\"pkey\":\"\xc3\xa9\","
         R"("pkey":"ab\u00e9c","password":""})",
         R"({"pkey":"*","pkey":"****","password":""})"},
        {R"("password" "password":"x", "token":"abc)", R"("password" "password":"*", "token":"***)"},
        {R"("token":"a\)", R"("token":"**)"},
        {R"("token":"\u00)", R"("token":"*)"},
        {"a-----BEGIN RSA PRIVATE KEY-----\nX\n-----END RSA PRIVATE KEY-----b-----BEGIN CERTIFICATE-----\nC\n-----END "
         "CERTIFICATE-----c-----BEGIN PRIVATE KEY-----\nY\n-----END PRIVATE KEY-----d",
         "a-----BEGIN RSA PRIVATE KEY-----\n-----END RSA PRIVATE KEY-----b-----BEGIN CERTIFICATE-----\nC\n-----END "
         "CERTIFICATE-----c-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----d"},
        {"-----BEGIN PRIVATE KEY-----\nA\n-----END PRIVATE KEY----- -----BEGIN oops",
         "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY----- -----BEGIN oops"},
        {"x PRIVATE KEY -----BEGIN PRIVATE KEY", "x PRIVATE KEY -----BEGIN PRIVATE KEY"},
        {"-----BEGIN EC PRIVATE KEY-----\nA\n-----END PRIVATE KEY-----", "-----BEGIN EC PRIVATE KEY-----"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogCollectTask::redact(c.in), c.out) << c.in;
    }
}

} // namespace

namespace {

// The fast reading of the event log's own records gives the toolkit's line, byte for byte, or leaves the record
// to the toolkit.
TEST(EventRecordLineTest, FastLinesEqualTheToolkitsLines) {
    const std::string full = R"(<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event"><System>)";
    const std::string records[] = {
        full +
            R"(<Provider Name="TavroService"/><EventID>1000</EventID><Level>4</Level><TimeCreated SystemTime="2026-03-05T08:09:10.123456789Z"/><Execution ProcessID="42" ThreadID="43"/><Channel>Application</Channel><Computer>HOST</Computer></System><EventData><Data>plain text</Data></EventData></Event>)",
        full +
            R"(<Provider Name="TavroService"/><EventID></EventID><Level></Level><TimeCreated SystemTime="2026-12-31T23:59:59.9996Z"/><Computer></Computer></System><EventData><Data>a</Data><Data>b</Data></EventData></Event>)",
        full +
            R"(<Provider Name="A&amp;B"/><EventID>-7</EventID><Level>9</Level><TimeCreated/><Execution ProcessID="1"/></System><EventData><Data>quote &quot;x&quot; &lt;tag&gt; line&#10;two&#13; tab&#9;</Data></EventData></Event>)",
        full + R"(<Provider/><EventRecordID>77</EventRecordID><Level>0</Level></System><EventData/></Event>)",
        full +
            R"(<Provider Name="TavroService"/><Level>2</Level></System><EventData><Data></Data></EventData></Event>)",
        full +
            R"(<Provider Name="TavroService"/><Level>abc</Level><TimeCreated SystemTime="2026-02-30T08:09:10Z"/></System><EventData><Data>x</Data></EventData></Event>)",
        full + R"(<Provider Name="TavroService"/><Level> 3</Level></System><EventData><Data>caf)"
               "\xc3\xa9"
               R"( and a password: {"password":"pw1"}</Data></EventData></Event>)",
        full + R"(<Provider Name="TavroService"/><Level>3</Level></System><EventData><Data>bad )"
               "\xff\xfe"
               R"( bytes</Data></EventData></Event>)",
        // A raw carriage return, which XML reads as a line feed.
        full + R"(<Provider Name="TavroService"/><Level>3</Level></System><EventData><Data>one)"
               "\r"
               R"(two</Data></EventData></Event>)",
        full +
            R"(<Provider Name="TavroService"/><Level>3</Level></System><EventData><Data><!-- c -->x</Data></EventData></Event>)",
        full + R"(<Provider Name="TavroService"/></System></Event>)",
        full + R"(<Provider Name="TavroService"/></System><EventData><Data>x</Data></EventData><Extra/></Event>)",
        R"(<Event><System><Provider Name="P"/></System><EventData><Data>)" + std::string(5000, 'y') +
            R"(</Data></EventData></Event>)",
    };
    int fast = 0;
    for (const auto& xml : records) {
        std::string viaFastPath;
        std::string buffer;
        const bool readable = LogCollectTask::appendLine(xml, viaFastPath, buffer);
        bool unreadable = false;
        const auto object = LogCollectTask::recordToJson(xml, &unreadable);
        EXPECT_EQ(readable, !unreadable) << xml;
        const std::string viaToolkit =
            object ? QJsonDocument(*object).toJson(QJsonDocument::Compact).toStdString() + "\n" : std::string();
        EXPECT_EQ(viaFastPath, viaToolkit) << xml;
        std::string message;
        bool skipped = false;
        fast += EventRecordLine::fastLine(xml, message, skipped).has_value();
    }
    EXPECT_GE(fast, 7); // the common shapes take the fast way
}

} // namespace

namespace {

std::string nested(int depth, const std::string& inner = {}) {
    std::string xml;
    for (int i = 0; i < depth; ++i) {
        xml += "<a>";
    }
    xml += inner;
    for (int i = 0; i < depth; ++i) {
        xml += "</a>";
    }
    return xml;
}

std::string manyAttributes(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += " a" + std::to_string(i) + "=\"\"";
    }
    return text;
}

std::string namespaces(int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) {
        text += " xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
    }
    return text;
}

// A record nested far deeper, with a tag of far more attributes or far more namespaces, than the event log's own
// records is passed over as unreadable, at once and without recursion (it fit in the bound of a record and overflowed
// the collection's stack); elements nested within the bound still give their text as before.
TEST(EventRecordLineTest, DeepOrCrowdedRecordsArePassedOverAndNestedTextIsRead) {
    const std::string head = R"(<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event"><System>)"
                             R"(<Provider Name="TavroService"/>)";
    constexpr int deep = 145000;
    const std::string passedOver[] = {
        head + "</System><EventData><Data>" + nested(deep) + "</Data></EventData></Event>",
        head + "<EventID>" + nested(deep, "1") + "</EventID></System><EventData/></Event>",
        head + "<Level>" + nested(deep) + "</Level></System><EventData/></Event>",
        head + "<Computer>" + nested(deep) + "</Computer></System><EventData/></Event>",
        head + "</System><EventData>" + nested(deep) + "</EventData></Event>",
        head + "</System><EventData><Data>" + nested(30) + "</Data></EventData></Event>",
        head + "<Execution" + manyAttributes(83000) + "/></System><EventData/></Event>",
        head + "</System><EventData><Data" + manyAttributes(65) + ">x</Data></EventData></Event>",
        head + "</System><EventData><Data" + namespaces(0, 40) + "><a" + namespaces(40, 80) +
            "><p0:a/></a></Data></EventData></Event>",
        "<!DOCTYPE Event [<!ATTLIST Data a CDATA 'x'>]>" + head + "</System><EventData/></Event>",
    };
    const auto start = steady_clock::now();
    for (const auto& xml : passedOver) {
        std::string out;
        std::string buffer;
        EXPECT_FALSE(LogCollectTask::appendLine(xml, out, buffer)) << xml.substr(0, 200);
        EXPECT_EQ(out, "");
        bool unreadable = false;
        EXPECT_FALSE(LogCollectTask::recordToJson(xml, &unreadable).has_value());
        EXPECT_TRUE(unreadable) << xml.substr(0, 200);
    }
    EXPECT_LT(steady_clock::now() - start, seconds(10));

    const struct {
        std::string xml;
        QJsonObject expected;
    } readable[] = {
        {head + "<EventID>1<b>2<!-- c --></b>3</EventID><Level><b>4</b></Level><Computer>H<i>O<i/></i>ST</Computer>" +
             "</System><EventData><Data>a<b>b<c>c</c>&amp;</b>d</Data><x><Data>e</Data></x></EventData></Event>",
         {{"type", "logs"},
          {"comp", "TavroService"},
          {"data", QJsonObject{{"eid", 123}}},
          {"lvl", "INFO"},
          {"comp_name", "HOST"},
          {"msg", "abc&de"}}},
        {head + "<Execution" + manyAttributes(62) + R"( ProcessID="42" ThreadID="43"/></System><EventData><Data>)" +
             nested(29, "deep") + "</Data></EventData></Event>",
         {{"type", "logs"},
          {"comp", "TavroService"},
          {"data", QJsonObject{{"pid", 42}, {"tid", 43}}},
          {"msg", "deep"}}},
    };
    for (const auto& c : readable) {
        std::string out;
        std::string buffer;
        EXPECT_TRUE(LogCollectTask::appendLine(c.xml, out, buffer)) << c.xml;
        EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(out)).object(), c.expected) << out;
        bool unreadable = true;
        const auto object = LogCollectTask::recordToJson(c.xml, &unreadable);
        EXPECT_FALSE(unreadable);
        EXPECT_EQ(object, c.expected);
    }
}

// A user fills its own event-log file with records of the largest size a collection must mask throughout, then with
// such records whose tags have tens of thousands of attributes: each collection ends within seconds (masking moved the
// rest of a record for every value; both readers compared each attribute with all before it).
TEST_F(EventLogTest, ItsOwnFilesFullOfSecretsOrAttributesCostACollectionSeconds) {
    tavro::test::TestUser user;
    ASSERT_TRUE(user.valid());
    const auto userDir = stateDir() / "eventlog" / "Application.d";
    fs::create_directories(userDir);
    const auto own = userDir / (std::to_string(user.uid()) + ".log");
    const auto now = system_clock::now();
    std::string secrets;
    std::string masked;
    while (secrets.size() < platform::eventlog::maxRecordSize - 1024) {
        secrets += "\"pkey\":\"\xc3\xa9\",";
        masked += "\"pkey\":\"*\",";
    }
    const struct {
        std::string data;
        std::optional<std::string> msg; // none: passed over
    } fills[] = {
        {"<EventData><Data>" + secrets + "</Data></EventData>", masked},
        {"<EventData><Data" + manyAttributes(83000) + ">x</Data></EventData>", std::nullopt},
    };
    for (const auto& fill : fills) {
        const auto line = record("TavroService", systemTime(now - minutes(5)), "4", "1000", true, fill.data);
        constexpr int written = 4;
        {
            std::ofstream out(own);
            for (int i = 0; i < written; ++i) {
                out << line << "\n";
            }
            out << record("TavroService", systemTime(now - minutes(4)), "4", "1000", true,
                          "<EventData><Data>readable</Data></EventData>")
                << "\n";
        }
        ASSERT_EQ(::chown(own.c_str(), user.uid(), user.gid()), 0);

        tavro::test::LogCapture capture("LogCollectTask");
        const auto start = steady_clock::now();
        const auto lines = collect("TavroService");
        EXPECT_LT(steady_clock::now() - start, seconds(60)) << "minutes rather than seconds";
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back()["msg"], "readable");
        if (fill.msg) {
            EXPECT_EQ(lines.size(), 5u);
            EXPECT_EQ(lines.front()["msg"].toString().toStdString(), *fill.msg);
        } else {
            EXPECT_EQ(lines.size(), 1u);
            std::vector<std::string> warnings;
            for (const auto& logged : capture.lines()) {
                if (logged.level == spdlog::level::warn) {
                    warnings.push_back(logged.text);
                }
            }
            EXPECT_EQ(warnings, (std::vector<std::string>{
                                    "Skipped an event-log record that is not readable XML",
                                    "Skipped " + std::to_string(written - 1) +
                                        " more event-log records that are not readable XML",
                                }));
        }
    }
}

} // namespace
