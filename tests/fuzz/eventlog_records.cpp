// Arbitrary record lines in an event-log channel file, read back by the diagnostics' query and turned into output
// lines; and arbitrary texts through the record time parse. Besides the sanitizers: unreadable records are skipped
// and the query goes on; a record the fast line builder takes gives the line the XML toolkit's way gives.
#include "FuzzInput.h"
#include "LogCollectTask.h"
#include "platform/EventLog.h"
#include "platform/LogLine.h"

#include <QJsonDocument>
#include <fstream>

namespace {

constexpr std::string_view channel = "FuzzChannel";

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::setLogLineSink([](std::string_view, platform::LogSeverity, std::string_view) {});
    // run-harnesses gives each harness a throw-away state folder; elsewhere, a private one.
    if (qEnvironmentVariableIsEmpty("TAVRO_STATE_DIR")) {
        char folder[] = "/tmp/fuzz-eventlog-XXXXXX";
        FUZZ_CHECK(::mkdtemp(folder) != nullptr);
        qputenv("TAVRO_STATE_DIR", folder);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const std::string timeText = in.until('\n');
    (void)platform::eventlog::parseSystemTime(timeText);

    const std::string provider = in.until('\n');
    const std::string records = in.rest();
    const auto file = platform::eventlog::channelFile(channel);
    std::filesystem::create_directories(file.parent_path());
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(records.data(), static_cast<std::streamsize>(records.size()));
    }
    std::size_t passed = 0;
    std::string message;
    const bool read = platform::eventlog::query(
        channel, provider, std::chrono::system_clock::time_point::min(),
        [&](std::string_view xml) {
            ++passed;
            FUZZ_CHECK(xml.starts_with("<Event") && xml.ends_with("</Event>"));
            std::string fast;
            const bool readable = LogCollectTask::appendLine(xml, fast, message);
            bool unreadable = false;
            const auto slow = LogCollectTask::recordToJson(xml, &unreadable);
            FUZZ_CHECK(readable || unreadable);
            if (readable && !unreadable) {
                const std::string expected =
                    slow ? QJsonDocument(*slow).toJson(QJsonDocument::Compact).toStdString() + '\n' : std::string();
                if (fast != expected) {
                    std::fprintf(stderr, "fast line: %s\ntoolkit's line: %s\n", fast.c_str(), expected.c_str());
                }
                FUZZ_CHECK(fast == expected);
            }
        },
        [](std::string_view) {});
    FUZZ_CHECK(read);
    FUZZ_CHECK(passed <= records.size());
    return 0;
}
