/*
 * Turns one event-log record, given as its XML text, into one JSON line with the keys and values
 * the toolkit's general reader gives, without building a document tree. fastLine walks the
 * record's direct children, reads System's leaf elements for the fields it keeps and joins
 * EventData's Data texts into the caller's message. readElement, attributes, unescape, number and
 * textDate each decline with none on any form they do not decide, and fastLine then returns none,
 * which leaves the record to the toolkit. The line is written by hand in sorted key order, with
 * strings checked by validUtf8 and escaped by appendJsonString, and the message is left as a mark
 * for the caller to fill.
 */
#include "EventRecordLine.h"

#include "platform/EventLog.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace EventRecordLine {

namespace {

// Indexed by the record's Level number: 2 gives "ERROR" and 4 gives "INFO"; a level outside 0 to 5
// becomes null in the line.
constexpr std::array<const char*, 6> levelNames = {"LOG_ALWAYS", "CRITICAL", "ERROR", "WARNING", "INFO", "VERBOSE"};

// Whether the bytes are UTF-8 that the toolkit keeps unchanged; any other text makes the fast path
// decline.
bool validUtf8(std::string_view text) {
    size_t i = 0;
    // Plain ASCII eight bytes at a time.
    while (i + 8 <= text.size()) {
        uint64_t word = 0;
        // The bytes are copied rather than cast, since the text need not be aligned; the mask
        // tests the top bit of each byte, so one non-ASCII byte ends the fast scan and the byte
        // loop resumes at that word's start.
        std::memcpy(&word, text.data() + i, 8);
        if ((word & 0x8080808080808080ULL) != 0) {
            break;
        }
        i += 8;
    }
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        // The whole sequence must fit, so a two-byte lead as the last byte fails here.
        if (i + extra >= text.size()) {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // Example: E2 82 AC gives (2 << 12) | (2 << 6) | 0x2C = 0x20AC.
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are what the toolkit replaces.
        if ((extra == 1 && code < 0x80) || (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) ||
            (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF || code == 0xFFFE || code == 0xFFFF) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// XML text with the five entities and decimal or hex character references below U+0080; none otherwise.
std::optional<std::string> unescape(std::string_view text) {
    // Text without any entity is copied without scanning.
    if (text.find('&') == std::string_view::npos) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const size_t amp = text.find('&');
        out.append(text.substr(0, amp));
        if (amp == std::string_view::npos) {
            break;
        }
        text.remove_prefix(amp);
        const size_t semi = text.find(';');
        // The semicolon must come within ten bytes of the ampersand, so an entity name is at most
        // nine characters; a stray '&' with no ';' close by declines.
        if (semi == std::string_view::npos || semi > 10) {
            return std::nullopt;
        }
        const auto entity = text.substr(1, semi - 1);
        if (entity == "amp") {
            out += '&';
        } else if (entity == "lt") {
            out += '<';
        } else if (entity == "gt") {
            out += '>';
        } else if (entity == "quot") {
            out += '"';
        } else if (entity == "apos") {
            out += '\'';
        } else if (entity.size() >= 2 && entity[0] == '#') {
            // Only a lower-case 'x' selects hex; "#X41" is read as decimal and fails on the 'X'.
            const bool hex = entity[1] == 'x';
            const auto digits = entity.substr(hex ? 2 : 1);
            if (digits.empty()) {
                return std::nullopt;
            }
            unsigned code = 0;
            for (char c : digits) {
                unsigned value = 0;
                if (c >= '0' && c <= '9') {
                    value = static_cast<unsigned>(c - '0');
                } else if (hex && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')) {
                    value = static_cast<unsigned>((c | 0x20) - 'a' + 10);
                } else {
                    return std::nullopt;
                }
                code = code * (hex ? 16 : 10) + value;
                // Checked after each digit, so a long run of digits cannot overflow: "&#x41;"
                // gives 'A', while "&#128;" declines at its third digit.
                if (code >= 0x80) {
                    return std::nullopt;
                }
            }
            // Characters XML does not allow are left to the toolkit's parser to refuse.
            if (code < 0x20 && code != '\t' && code != '\n' && code != '\r') {
                return std::nullopt;
            }
            out += static_cast<char>(code);
        } else {
            return std::nullopt;
        }
        // Continues after the ';' of the entity just read.
        text.remove_prefix(semi + 1);
    }
    return out;
}

// Views into the record's text, usable only while that text lives.
struct Element {
    std::string_view name;
    std::string_view attributes;          // raw text between the name and the end of the start tag
    std::optional<std::string_view> text; // none for an empty element (<x/>)
};

// Reads one element with no child elements at pos; none for anything else.
std::optional<Element> readElement(std::string_view xml, size_t& pos) {
    // pos must stand on a start tag, not an end tag, with at least one byte after the '<'.
    if (pos >= xml.size() || xml[pos] != '<' || pos + 1 >= xml.size() || xml[pos + 1] == '/') {
        return std::nullopt;
    }
    const size_t close = xml.find('>', pos);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    auto tag = xml.substr(pos + 1, close - pos - 1);
    // A trailing '/' marks <x/>, and the slash is dropped before the name is read.
    const bool empty = !tag.empty() && tag.back() == '/';
    if (empty) {
        tag.remove_suffix(1);
    }
    // The name ends at the first space or tab; the rest, leading blank included, is the raw
    // attribute text.
    const size_t nameEnd = tag.find_first_of(" \t");
    Element element;
    element.name = tag.substr(0, nameEnd);
    element.attributes = nameEnd == std::string_view::npos ? std::string_view{} : tag.substr(nameEnd);
    // Comments, sections and instructions are the toolkit's.
    if (element.name.empty() || element.name[0] == '!' || element.name[0] == '?' ||
        element.attributes.find_first_of("<>") != std::string_view::npos) {
        return std::nullopt;
    }
    pos = close + 1;
    if (empty) {
        return element;
    }
    // The text runs to the next '<', which must open this element's own end tag, so a child
    // element, comment or CDATA inside fails here.
    const size_t end = xml.find('<', pos);
    if (end == std::string_view::npos || xml.substr(end, 2) != "</" ||
        xml.substr(end + 2, element.name.size()) != element.name ||
        xml.substr(end + 2 + element.name.size(), 1) != ">") {
        return std::nullopt;
    }
    element.text = xml.substr(pos, end - pos);
    // Moves past '<', '/', the name and '>': for </Level> that is 3 + 5 = 8 bytes after end.
    pos = end + 3 + element.name.size();
    return element;
}

// More attributes than any tag of the event log's own records has; such a tag is left to the toolkit's way, which
// passes the record over, before the names are compared pairwise.
constexpr size_t maxAttributes = 64;

// name="value" pairs; none when the attributes are not in that plain form, are too many or a name repeats.
std::optional<std::vector<std::pair<std::string_view, std::string>>> attributes(std::string_view text) {
    // Pairs are separated by spaces or tabs only; no blank may stand around '=', and values need
    // double quotes. Example: ` Name="A &amp; B"` gives one pair, Name with "A & B".
    std::vector<std::pair<std::string_view, std::string>> out;
    size_t pos = 0;
    for (;;) {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
            ++pos;
        }
        if (pos >= text.size()) {
            return out;
        }
        // Checked before another pair is read, so 64 pairs pass and a 65th declines.
        if (out.size() == maxAttributes) {
            return std::nullopt;
        }
        const size_t eq = text.find("=\"", pos);
        if (eq == std::string_view::npos) {
            return std::nullopt;
        }
        // A blank before '=' ends up in the name and is refused below.
        const auto name = text.substr(pos, eq - pos);
        const size_t end = text.find('"', eq + 2);
        if (name.empty() || name.find_first_of(" \t\"'") != std::string_view::npos || end == std::string_view::npos) {
            return std::nullopt;
        }
        auto value = unescape(text.substr(eq + 2, end - eq - 2));
        if (!value) {
            return std::nullopt;
        }
        // The linear search is bounded by the 64-pair limit.
        for (const auto& existing : out) {
            if (existing.first == name) {
                return std::nullopt;
            }
        }
        out.emplace_back(name, std::move(*value));
        pos = end + 1;
    }
}

// The first pair with that name, or null; the lists built above hold no repeats.
const std::string* attribute(const std::vector<std::pair<std::string_view, std::string>>& list, std::string_view name) {
    for (const auto& [key, value] : list) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

// A decimal 32-bit number as the toolkit reads it: digits with an optional sign; none for anything the fast path
// does not decide (the toolkit accepts more, such as surrounding blanks).
std::optional<int> number(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    size_t pos = text[0] == '-' || text[0] == '+' ? 1 : 0;
    // At most ten digits after the sign: enough for any 32-bit value, and few enough that the long
    // long cannot overflow. "2147483648" passes this test and is refused by the range check below.
    if (pos == text.size() || text.size() - pos > 10) {
        return std::nullopt;
    }
    long long value = 0;
    for (; pos < text.size(); ++pos) {
        if (text[pos] < '0' || text[pos] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[pos] - '0');
    }
    value = text[0] == '-' ? -value : value;
    if (value < INT32_MIN || value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

struct CivilTime {
    int year, month, day, hour, minute, second, weekday;
};

// The UTC calendar fields of seconds since 1970, without the C library's time-zone machinery.
CivilTime civil(long long seconds) {
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    // Floor division for times before 1970: -1 second gives day -1 and rest 86399, that is
    // 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    CivilTime out{};
    out.hour = static_cast<int>(rest / 3600);
    out.minute = static_cast<int>(rest / 60 % 60);
    out.second = static_cast<int>(rest % 60);
    // days % 7 is at least -6, so adding 11 keeps the sum positive; day 0 gives 4, "Thu" in the
    // days table.
    out.weekday = static_cast<int>((days % 7 + 11) % 7); // 1970-01-01 was a Thursday
    // Days are counted from 1 March of year 0 in 400-year eras of 146097 days, with years starting
    // in March so that a leap day ends its year. Example for 0 seconds: z = 719468, era 4, day of
    // era 135080, year of era 369, day of year 306, mp 10, giving 1 January 1970.
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    out.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    out.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the next calendar year of the March-based count.
    out.year = static_cast<int>(static_cast<long long>(yoe) + era * 400 + (out.month <= 2 ? 1 : 0));
    return out;
}

// Only for values 0 to 99; the callers pass hours, minutes and seconds.
void appendTwoDigits(std::string& out, int value) {
    out += static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
}

// The toolkit's text form of an ISO time in UTC ("Thu Mar 5 08:09:10 2026 GMT"), milliseconds rounded as it does;
// none for a date the calendar does not have (30 February, second 60), which the toolkit refuses.
std::optional<std::string> textDate(std::string_view iso) {
    const auto parsed = platform::eventlog::parseSystemTime(iso);
    if (!parsed) {
        return std::nullopt;
    }
    const auto sinceEpoch = parsed->time_since_epoch();
    const auto whole = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto check = civil(whole.count());
    const auto field = [&](size_t at, size_t count) {
        int value = 0;
        for (size_t i = at; i < at + count; ++i) {
            value = value * 10 + (iso[i] - '0');
        }
        return value;
    };
    // The parsed time is turned back into fields and compared with the text's digits at fixed
    // character positions (year 0-3, month 5-6, day 8-9, hour 11-12, minute 14-15, second 17-18).
    // A text that parses but does not map back to the same digits declines.
    if (check.year != field(0, 4) || check.month != field(5, 2) || check.day != field(8, 2) ||
        check.hour != field(11, 2) || check.minute != field(14, 2) || check.second != field(17, 2)) {
        return std::nullopt;
    }
    long long seconds = whole.count();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - whole).count();
    // Milliseconds are rounded half up, and only a carry into the next second changes the text:
    // .9995 s is 999.5 ms, rounds to 1000 and moves on a second, while .9994 s stays.
    if (std::floor(static_cast<double>(nanos) / 1e6 + 0.5) >= 1000.0) {
        ++seconds;
    }
    // Neighbouring records share their second.
    thread_local long long cachedSeconds = -1;
    thread_local std::string cachedText;
    // The cache is held per thread, so readers on different threads need no lock; its key is the
    // rounded second.
    if (seconds == cachedSeconds) {
        return cachedText;
    }
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto tm = civil(seconds);
    std::string text;
    // The day of month is not padded ("Mar 5"), while the time fields are.
    text.append(days[tm.weekday]).append(" ").append(months[tm.month - 1]).append(" ");
    text += std::to_string(tm.day);
    text += ' ';
    appendTwoDigits(text, tm.hour);
    text += ':';
    appendTwoDigits(text, tm.minute);
    text += ':';
    appendTwoDigits(text, tm.second);
    text += ' ';
    text += std::to_string(tm.year);
    text += " GMT";
    cachedSeconds = seconds;
    cachedText = text;
    return text;
}

// A comma is added unless the key is the first in its object, judged by the last character being
// '{'; out must not be empty.
void appendKey(std::string& out, const char* key) {
    if (out.back() != '{') {
        out += ',';
    }
    out += '"';
    out += key;
    out += "\":";
}

} // namespace

bool appendJsonString(std::string& out, std::string_view text) {
    if (!validUtf8(text)) {
        return false;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    out.append(text.substr(run));
    out += '"';
    return true;
}

// Returns none when the record is not in a shape this reader decides, and an empty string with
// skipped set when it lacks System or EventData. Otherwise it returns the line, with message
// holding the joined Data texts.
std::optional<std::string> fastLine(std::string_view xml, std::string& message, bool& skipped) {
    skipped = false;
    message.clear();
    static constexpr std::string_view eventStart = "<Event";
    if (!xml.starts_with(eventStart) || !xml.ends_with("</Event>")) {
        return std::nullopt;
    }
    // XML reads a raw carriage return as a line feed; the event log writes its own as an entity, so a raw one is
    // a record of another shape.
    if (xml.find('\r') != std::string_view::npos) {
        return std::nullopt;
    }

    size_t pos = xml.find('>');
    // The byte after "<Event" must end the name, so "<Events>" is refused; the Event tag's own
    // attributes are not read.
    if (pos == std::string_view::npos || (xml[eventStart.size()] != ' ' && xml[eventStart.size()] != '>')) {
        return std::nullopt;
    }
    ++pos;
    // The eight bytes of "</Event>" are dropped, so the loops below end at the record's end.
    const auto body = xml.substr(0, xml.size() - 8);

    std::optional<std::string> provider;
    bool haveProvider = false;
    std::optional<std::string> time;
    bool haveTime = false;
    std::optional<int> eventId;
    bool haveEventId = false;
    std::optional<int> recordId;
    bool haveRecordId = false;
    bool haveExecution = false;
    int pid = -1;
    int tid = -1;
    bool haveLevel = false;
    std::optional<std::string> level; // the name, none for null
    bool haveComputer = false;
    std::string computer;
    bool haveSystem = false;
    bool haveEventData = false;
    bool haveData = false;

    while (pos < body.size()) {
        // A direct child of the event: System, EventData or anything else without children.
        if (body.substr(pos, 8) == "<System>") {
            if (haveSystem) {
                return std::nullopt;
            }
            haveSystem = true;
            pos += 8;
            // Each System child must be a leaf element; running off the body without "</System>"
            // declines below.
            while (pos < body.size() && body.substr(pos, 9) != "</System>") {
                const auto element = readElement(body, pos);
                if (!element) {
                    return std::nullopt;
                }
                const auto attrs = attributes(element->attributes);
                if (!attrs) {
                    return std::nullopt;
                }
                std::optional<std::string> text;
                if (element->text) {
                    text = unescape(*element->text);
                    if (!text) {
                        return std::nullopt;
                    }
                }
                const auto& name = element->name;
                // The toolkit keeps the last value of a key; repeated elements are left to it.
                if (name == "Provider") {
                    if (haveProvider) {
                        return std::nullopt;
                    }
                    haveProvider = true;
                    if (const auto* value = attribute(*attrs, "Name")) {
                        provider = *value;
                    }
                } else if (name == "TimeCreated") {
                    if (haveTime) {
                        return std::nullopt;
                    }
                    haveTime = true;
                    if (const auto* value = attribute(*attrs, "SystemTime")) {
                        time = textDate(*value);
                        if (!time) {
                            return std::nullopt;
                        }
                    }
                } else if (name == "EventID" || name == "EventRecordID") {
                    // One branch serves both elements, with the flag and the value chosen by name.
                    // An empty text gives -1, and text that number() does not take declines.
                    bool& have = name == "EventID" ? haveEventId : haveRecordId;
                    if (have) {
                        return std::nullopt;
                    }
                    have = true;
                    const std::string value = text.value_or("");
                    auto& target = name == "EventID" ? eventId : recordId;
                    if (value.empty()) {
                        target = -1;
                    } else {
                        target = number(value);
                        if (!target) {
                            return std::nullopt;
                        }
                    }
                } else if (name == "Execution") {
                    if (haveExecution) {
                        return std::nullopt;
                    }
                    haveExecution = true;
                    // An attribute that is absent leaves its id at -1.
                    const std::array<std::pair<const char*, int*>, 2> ids = {{{"ProcessID", &pid}, {"ThreadID", &tid}}};
                    for (const auto& [key, out] : ids) {
                        if (const auto* value = attribute(*attrs, key)) {
                            const auto parsed = number(*value);
                            if (!parsed) {
                                return std::nullopt;
                            }
                            *out = *parsed;
                        }
                    }
                } else if (name == "Level") {
                    if (haveLevel) {
                        return std::nullopt;
                    }
                    haveLevel = true;
                    const std::string value = text.value_or("");
                    if (!value.empty()) {
                        const auto parsed = number(value);
                        if (!parsed) {
                            return std::nullopt;
                        }
                        // Levels such as 7 or -1 parse but fall outside the table, so the line
                        // gets null.
                        if (*parsed >= 0 && *parsed < static_cast<int>(levelNames.size())) {
                            level = levelNames[static_cast<size_t>(*parsed)];
                        }
                    }
                } else if (name == "Computer") {
                    if (haveComputer) {
                        return std::nullopt;
                    }
                    haveComputer = true;
                    // An empty or missing text is written as null below.
                    computer = text.value_or("");
                }
            }
            if (pos >= body.size()) {
                return std::nullopt;
            }
            pos += 9;
        } else if (body.substr(pos, 10) == "<EventData") {
            if (haveEventData) {
                return std::nullopt;
            }
            haveEventData = true;
            // "<EventData/>" counts as present with no Data, so the line has no msg key.
            if (body.substr(pos, 12) == "<EventData/>") {
                pos += 12;
                continue;
            }
            if (body.substr(pos, 11) != "<EventData>") {
                return std::nullopt;
            }
            pos += 11;
            while (pos < body.size() && body.substr(pos, 12) != "</EventData>") {
                const auto element = readElement(body, pos);
                // Only Data children are allowed, with well-formed but unused attributes; their
                // texts are joined without a separator, so "a" and "b" give "ab".
                if (!element || element->name != "Data" || !attributes(element->attributes)) {
                    return std::nullopt;
                }
                haveData = true;
                if (element->text) {
                    const auto text = unescape(*element->text);
                    if (!text) {
                        return std::nullopt;
                    }
                    message += *text;
                }
            }
            if (pos >= body.size()) {
                return std::nullopt;
            }
            pos += 12;
        } else {
            // Any other direct child is passed over if it is a leaf; a System or EventData in
            // another form, such as "<System/>", declines.
            const auto element = readElement(body, pos);
            if (!element || element->name == "System" || element->name == "EventData") {
                return std::nullopt;
            }
        }
    }
    // Without both sections the record gives no line at all.
    if (!haveSystem || !haveEventData) {
        skipped = true;
        return std::string();
    }

    // Keys in the toolkit's sorted order: comp, comp_name, data, lvl, msg, ts, type.
    std::string line = "{";
    if (haveProvider) {
        appendKey(line, "comp");
        // A Provider with no Name attribute gives null.
        if (!provider) {
            line += "null";
        } else if (!appendJsonString(line, *provider)) {
            return std::nullopt;
        }
    }
    if (haveComputer) {
        appendKey(line, "comp_name");
        if (computer.empty()) {
            line += "null";
        } else if (!appendJsonString(line, computer)) {
            return std::nullopt;
        }
    }
    appendKey(line, "data");
    // data is null only when none of its three sources appeared.
    if (!haveEventId && !haveRecordId && !haveExecution) {
        line += "null";
    } else {
        line += '{';
        if (haveEventId) {
            appendKey(line, "eid");
            line += std::to_string(*eventId);
        }
        if (haveRecordId) {
            appendKey(line, "erid");
            line += std::to_string(*recordId);
        }
        if (haveExecution) {
            appendKey(line, "pid");
            line += std::to_string(pid);
            appendKey(line, "tid");
            line += std::to_string(tid);
        }
        line += '}';
    }
    if (haveLevel) {
        appendKey(line, "lvl");
        line += level ? "\"" + *level + "\"" : std::string("null");
    }
    // "msg" goes in here once masked: the caller splices it at this mark.
    if (haveData) {
        appendKey(line, "msg");
        line += '\x01';
    }
    if (haveTime) {
        appendKey(line, "ts");
        // A TimeCreated without SystemTime gives the quoted text "null", unlike lvl, which gets a
        // bare null.
        line += time ? "\"" + *time + "\"" : std::string("\"null\"");
    }
    appendKey(line, "type");
    // Every line ends with the same type, "logs".
    line += "\"logs\"}";
    return line;
}

} // namespace EventRecordLine
