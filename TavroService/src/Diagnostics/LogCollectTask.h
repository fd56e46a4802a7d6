#pragma once

#include "CollectTask.h"

#include <QJsonObject>
#include <optional>
#include <string>
#include <string_view>

// One program's event-log records of the last hours, one JSON object per line, in a temporary file that goes
// with the task. Secrets in the messages are masked before anything is written.
class LogCollectTask : public CollectTask {
public:
    LogCollectTask(const std::filesystem::path& subfolder, std::filesystem::path nameInArchive, std::string taskName,
                   std::string source, int hours);
    bool execute() override;

    // The output line of one record's XML; none when the record is to be skipped: without a System or EventData
    // element, or (unreadable set) no well-formed XML.
    static std::optional<QJsonObject> recordToJson(std::string_view xml, bool* unreadable = nullptr);

    // Appends the output line of one record (none for a record without System or EventData); false when the
    // record is not readable XML. message is a reused buffer.
    static bool appendLine(std::string_view xml, std::string& out, std::string& message);

    // The message with the values of secret JSON keys replaced by as many "*" and private-key PEM blocks cut
    // down to their BEGIN and END lines.
    static std::string redact(std::string text);

private:
    static bool appendSlowLine(std::string_view xml, std::string& out);

    std::shared_ptr<TemporaryFile> m_file;
    std::string m_source;
    int64_t m_hours = 0;
};
