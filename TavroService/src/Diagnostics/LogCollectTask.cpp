#include "LogCollectTask.h"

#include "EventRecordLine.h"
#include "Exception.h"
#include "Logger.h"
#include "platform/EventLog.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QXmlStreamReader>
#include <array>
#include <chrono>

TAVRO_UNIT_LOGGER(logger);

namespace {

constexpr std::string_view channel = "Application";
constexpr size_t writeChunk = 256 * 1024;

constexpr std::array<const char*, 6> levelNames = {"LOG_ALWAYS", "CRITICAL", "ERROR", "WARNING", "INFO", "VERBOSE"};

constexpr std::array<std::string_view, 8> secretKeys = {"password", "private_key",   "pkey",         "2fa_code",
                                                        "token",    "session_token", "access_token", "auth_token"};

// Replaces every JSON string value under "key" with as many "*" as it has characters. The masked text is built in
// one pass: replacing in place would move the rest of the text for every value.
void maskKey(std::string& text, std::string_view key) {
    std::string quoted;
    quoted.append("\"").append(key).append("\"");
    size_t at = text.find(quoted);
    if (at == std::string::npos) {
        return;
    }
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (; at != std::string::npos; at = text.find(quoted, at)) {
        size_t pos = at + quoted.size();
        at = pos;
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
            ++pos;
        }
        if (pos >= text.size() || text[pos] != ':') {
            continue;
        }
        ++pos;
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
            ++pos;
        }
        if (pos >= text.size() || text[pos] != '"') {
            continue;
        }
        const size_t begin = ++pos;
        size_t characters = 0;
        while (pos < text.size() && text[pos] != '"') {
            // One character: an escape sequence or one UTF-8 sequence.
            if (text[pos] == '\\' && pos + 1 < text.size()) {
                pos += text[pos + 1] == 'u' ? 6 : 2;
            } else {
                ++pos;
                while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) {
                    ++pos;
                }
            }
            ++characters;
        }
        pos = std::min(pos, text.size());
        out.append(text, copied, begin - copied);
        out.append(characters, '*');
        copied = pos;
        at = pos;
    }
    out.append(text, copied);
    text = std::move(out);
}

// Keeps only the BEGIN and END lines of private-key PEM blocks; a block without its END loses the rest. Built in one
// pass like the masking.
void cutPrivateKeys(std::string& text) {
    static constexpr std::string_view begin = "-----BEGIN ";
    static constexpr std::string_view keyEnd = "PRIVATE KEY-----";
    std::string out;
    size_t copied = 0;
    size_t at = 0;
    while ((at = text.find(begin, at)) != std::string::npos) {
        const size_t headerEnd = text.find("-----", at + begin.size());
        if (headerEnd == std::string::npos) {
            break;
        }
        const size_t afterHeader = headerEnd + 5;
        const std::string_view header(text.data() + at, afterHeader - at);
        if (!header.ends_with(keyEnd)) {
            at = afterHeader;
            continue;
        }
        const std::string label(header.substr(begin.size(), header.size() - begin.size() - 5));
        std::string footer;
        footer.append("-----END ").append(label).append("-----");
        const size_t end = text.find(footer, afterHeader);
        out.append(text, copied, afterHeader - copied);
        if (end == std::string::npos) {
            copied = text.size();
            break;
        }
        out += '\n';
        copied = end;
        at = end + footer.size();
    }
    if (copied == 0) {
        return;
    }
    out.append(text, copied);
    text = std::move(out);
}

// The event log's own records nest three elements deep and carry a few attributes a tag and one namespace; a record
// far past that is passed over before the toolkit's reader sees it, which would spend time in the square of a tag's
// attributes (it compares each with those before it) or in the elements times the namespaces in scope (it looks a
// prefix up among all of them), and whose element text reading recursed once per nested element.
constexpr int maxRecordDepth = 32;
constexpr size_t maxTagAttributes = 64;
constexpr size_t maxNamespaces = 64;

// Whether the record stays within those bounds and has no document type (whose declarations the toolkit applies to
// every tag). Markup the scan cannot follow is left to the toolkit to refuse.
bool plainShape(std::string_view xml) {
    int depth = 0;
    size_t namespaces = 0;
    size_t pos = 0;
    const auto skipTo = [&](std::string_view end, size_t from) {
        const size_t found = xml.find(end, from);
        pos = found == std::string_view::npos ? xml.size() : found + end.size();
    };
    while ((pos = xml.find('<', pos)) != std::string_view::npos) {
        const auto rest = xml.substr(pos);
        if (rest.starts_with("<!--")) {
            skipTo("-->", pos + 4);
        } else if (rest.starts_with("<![CDATA[")) {
            skipTo("]]>", pos + 9);
        } else if (rest.starts_with("<?")) {
            skipTo("?>", pos + 2);
        } else if (rest.starts_with("<!")) {
            return false;
        } else if (rest.starts_with("</")) {
            --depth;
            pos += 2;
        } else {
            // A start tag: one quoted value for each attribute.
            size_t attributes = 0;
            for (++pos; pos < xml.size() && xml[pos] != '>'; ++pos) {
                const bool blank = xml[pos] == ' ' || xml[pos] == '\t' || xml[pos] == '\n' || xml[pos] == '\r';
                if (blank && xml.substr(pos + 1, 5) == "xmlns" && ++namespaces > maxNamespaces) {
                    return false;
                }
                if (xml[pos] == '"' || xml[pos] == '\'') {
                    pos = xml.find(xml[pos], pos + 1);
                    if (pos == std::string_view::npos) {
                        return true;
                    }
                    if (++attributes > maxTagAttributes) {
                        return false;
                    }
                }
            }
            if (pos < xml.size() && xml[pos - 1] != '/' && ++depth > maxRecordDepth) {
                return false;
            }
        }
    }
    return true;
}

// The text of the element the reader is at and of all below it, as readElementText(IncludeChildElements) gives it,
// read in a loop: the toolkit's own recurses once per nested element.
QString elementText(QXmlStreamReader& reader) {
    QString text;
    int depth = 1;
    while (depth > 0) {
        switch (reader.readNext()) {
        case QXmlStreamReader::Characters:
        case QXmlStreamReader::EntityReference:
            text += reader.text();
            break;
        case QXmlStreamReader::StartElement:
            ++depth;
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        case QXmlStreamReader::Invalid:
            return text;
        default:
            break;
        }
    }
    return text;
}

} // namespace

LogCollectTask::LogCollectTask(const std::filesystem::path& subfolder, std::filesystem::path nameInArchive,
                               std::string taskName, std::string source, int hours)
    : CollectTask(std::move(nameInArchive), taskName), m_source(std::move(source)), m_hours(hours) {
    m_file = std::make_shared<TemporaryFile>(subfolder, taskName, true);
}

std::string LogCollectTask::redact(std::string text) {
    for (const auto key : secretKeys) {
        if (text.find(key) != std::string::npos) {
            maskKey(text, key);
        }
    }
    if (text.find("PRIVATE KEY") != std::string::npos) {
        cutPrivateKeys(text);
    }
    return text;
}

std::optional<QJsonObject> LogCollectTask::recordToJson(std::string_view xml, bool* unreadable) {
    QXmlStreamReader reader(QByteArray::fromRawData(xml.data(), static_cast<qsizetype>(xml.size())));
    if (unreadable != nullptr) {
        *unreadable = false;
    }
    if (!plainShape(xml) || !reader.readNextStartElement()) {
        if (unreadable != nullptr) {
            *unreadable = true;
        }
        return std::nullopt;
    }
    bool haveSystem = false;
    bool haveEventData = false;
    QJsonObject data;
    QJsonObject line;
    line["type"] = "logs";
    std::string message;
    bool haveDataElement = false;

    // Only the first System and the first EventData child of the event count.
    while (reader.readNextStartElement()) {
        if (reader.name() == u"System" && !haveSystem) {
            haveSystem = true;
            while (reader.readNextStartElement()) {
                const auto name = reader.name().toString();
                const auto attributes = reader.attributes();
                if (name == "Provider") {
                    line["comp"] = attributes.hasAttribute("Name") ? QJsonValue(attributes.value("Name").toString())
                                                                   : QJsonValue(QJsonValue::Null);
                    reader.skipCurrentElement();
                } else if (name == "TimeCreated") {
                    line["ts"] = attributes.hasAttribute("SystemTime")
                                     ? QDateTime::fromString(attributes.value("SystemTime").toString(), Qt::ISODate)
                                           .toString(Qt::TextDate)
                                     : QStringLiteral("null");
                    reader.skipCurrentElement();
                } else if (name == "Execution") {
                    data["pid"] = attributes.hasAttribute("ProcessID") ? attributes.value("ProcessID").toInt() : -1;
                    data["tid"] = attributes.hasAttribute("ThreadID") ? attributes.value("ThreadID").toInt() : -1;
                    reader.skipCurrentElement();
                } else if (name == "EventID" || name == "EventRecordID") {
                    const auto text = elementText(reader);
                    data[name == "EventID" ? "eid" : "erid"] = text.isEmpty() ? -1 : text.toInt();
                } else if (name == "Level") {
                    const auto text = elementText(reader);
                    const int level = text.toInt();
                    line["lvl"] = text.isEmpty() || level < 0 || level >= static_cast<int>(levelNames.size())
                                      ? QJsonValue(QJsonValue::Null)
                                      : QJsonValue(levelNames[static_cast<size_t>(level)]);
                } else if (name == "Computer") {
                    const auto text = elementText(reader);
                    line["comp_name"] = text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
                } else {
                    reader.skipCurrentElement();
                }
            }
        } else if (reader.name() == u"EventData" && !haveEventData) {
            haveEventData = true;
            // Every "Data" element below EventData, at any depth, in document order.
            int depth = 1;
            while (depth > 0 && !reader.atEnd()) {
                const auto token = reader.readNext();
                if (token == QXmlStreamReader::StartElement) {
                    if (reader.name() == u"Data") {
                        haveDataElement = true;
                        message += elementText(reader).toStdString();
                    } else {
                        ++depth;
                    }
                } else if (token == QXmlStreamReader::EndElement) {
                    --depth;
                }
            }
        } else {
            reader.skipCurrentElement();
        }
    }
    if (reader.hasError()) {
        if (unreadable != nullptr) {
            *unreadable = true;
        }
        return std::nullopt;
    }
    if (!haveSystem || !haveEventData) {
        return std::nullopt;
    }
    line["data"] = data.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(data);
    if (haveDataElement) {
        line["msg"] = message.empty() ? QJsonValue(QJsonValue::Null)
                                      : QJsonValue(QString::fromStdString(redact(std::move(message))));
    }
    return line;
}

bool LogCollectTask::appendLine(std::string_view xml, std::string& out, std::string& message) {
    bool skipped = false;
    if (auto line = EventRecordLine::fastLine(xml, message, skipped)) {
        if (skipped) {
            return true;
        }
        const size_t mark = line->find('\x01');
        if (mark == std::string::npos) {
            out += *line;
            out += '\n';
            return true;
        }
        const size_t start = out.size();
        out.append(*line, 0, mark);
        if (message.empty()) {
            out += "null";
        } else if (!EventRecordLine::appendJsonString(out, redact(std::move(message)))) {
            out.resize(start); // not UTF-8: the toolkit's way replaces what it cannot read
            return appendSlowLine(xml, out);
        }
        out.append(*line, mark + 1);
        out += '\n';
        return true;
    }
    return appendSlowLine(xml, out);
}

bool LogCollectTask::appendSlowLine(std::string_view xml, std::string& out) {
    bool unreadable = false;
    const auto object = recordToJson(xml, &unreadable);
    if (object) {
        out += QJsonDocument(*object).toJson(QJsonDocument::Compact).toStdString();
        out += '\n';
    }
    return !unreadable;
}

bool LogCollectTask::execute() {
    const auto since = std::chrono::system_clock::now() - std::chrono::hours(m_hours);
    std::string pending;
    std::string message;
    pending.reserve(writeChunk + 4096);
    const auto writePending = [&] {
        m_file->write(pending.data(), pending.size());
        pending.clear();
    };
    // Records come from files accounts write: those the toolkit cannot read are said once and counted, so that
    // their number costs the service's own log nothing.
    std::uint64_t unreadable = 0;
    const bool read = platform::eventlog::query(
        channel, m_source, since,
        [&](std::string_view xml) {
            if (!appendLine(xml, pending, message) && unreadable++ == 0) {
                logger->warn("Skipped an event-log record that is not readable XML");
            }
            if (pending.size() >= writeChunk) {
                writePending();
            }
        },
        [](std::string_view reason) { logger->warn("Skipped an event-log line: {}", reason); });
    if (unreadable > 1) {
        logger->warn("Skipped {} more event-log records that are not readable XML", unreadable - 1);
    }
    if (!read) {
        throw tavro::Exception("Failed to get query descriptor");
    }
    writePending();
    m_data = m_file;
    return true;
}
