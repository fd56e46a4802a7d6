#pragma once

#include <optional>
#include <string>
#include <string_view>

// The output line of one event-log record in the form the event log writes itself, built without a general XML
// parser or JSON object: the collection reads hundreds of megabytes of such records. none for any record of
// another shape (entities beyond the XML ones, nested or unknown markup, times or numbers the toolkit would read
// differently); the caller then takes the toolkit's way, which gives the same line.
namespace EventRecordLine {

// The compact JSON of the line without its line end, "msg" not yet masked; skipped set when the record has no
// System or no EventData element and writes no line.
std::optional<std::string> fastLine(std::string_view xml, std::string& message, bool& skipped);

// Appends the text as a JSON string, escaped as the toolkit's compact form does; false when it is not UTF-8.
bool appendJsonString(std::string& out, std::string_view text);

} // namespace EventRecordLine
