/*
 * Turns the emulated facilities' tables to and from text and keeps them on disk. parseTable walks
 * the text line by line into a vector of sections in file order, and serializeTable writes them
 * back with each value escaped. updateTable chains ensureDirectory, the file lock, readTable, the
 * caller's change and writeFileAtomically. Lookups are linear scans where the first match wins,
 * and comments and blank lines are not kept in a Table, so a rewrite drops them.
 */
#include "platform/TableFile.h"

#include "platform/AtomicFile.h"
#include "platform/LastError.h"
#include "platform/StateDir.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace platform {

namespace {

// Escapes only the five bytes that would break a line or an escape. '=' and ';' stay as they are,
// which parsing accepts because only the first '=' splits a line and comments are recognised only
// at its start.
std::string escapeValue(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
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
        case '\0':
            out += "\\0";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::optional<std::string> unescapeValue(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // A backslash as the last byte has nothing to escape; like an unknown escape such as "\q",
        // it fails the whole parse rather than guess.
        if (++i == text.size()) {
            return std::nullopt;
        }
        switch (text[i]) {
        case '\\':
            out += '\\';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case '0':
            out += '\0';
            break;
        default:
            return std::nullopt;
        }
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

} // namespace

std::string TableSection::value(std::string_view key, std::string_view fallback) const {
    for (const auto& [k, v] : values) {
        if (k == key) {
            return v;
        }
    }
    return std::string(fallback);
}

bool TableSection::has(std::string_view key) const {
    return std::any_of(values.begin(), values.end(), [key](const auto& kv) { return kv.first == key; });
}

// Only the first entry with the key changes, so a duplicate read from a file stays behind, just as
// value() never sees it.
void TableSection::set(std::string_view key, std::string_view value) {
    for (auto& [k, v] : values) {
        if (k == key) {
            v = value;
            return;
        }
    }
    values.emplace_back(std::string(key), std::string(value));
}

// Keys and section names are written raw, so they must hold no line break, and a key no '=', for
// parseTable to give back the same table. Each section ends with a blank line.
std::string serializeTable(const Table& table) {
    std::string out;
    for (const auto& section : table) {
        out += '[';
        out += section.name;
        out += "]\n";
        for (const auto& [key, value] : section.values) {
            out += key;
            out += '=';
            out += escapeValue(value);
            out += '\n';
        }
        out += '\n';
    }
    return out;
}

std::optional<Table> parseTable(std::string_view text) {
    Table table;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without a final newline, find gives npos and the last line takes the rest of the text.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Keys and headers are trimmed; values keep their blanks except a trailing carriage return.
        const std::string_view trimmed = trim(line);
        if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#') {
            continue;
        }
        if (trimmed.front() == '[') {
            if (trimmed.back() != ']') {
                return std::nullopt;
            }
            // A repeated header opens a second section of the same name; findSection and
            // sectionFor only ever see the first.
            table.push_back(TableSection{std::string(trimmed.substr(1, trimmed.size() - 2)), {}});
            continue;
        }
        // The key is the trimmed text before the first '=' of the untrimmed line: "  a = b" gives
        // key "a" and value " b".
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos || table.empty()) {
            return std::nullopt;
        }
        std::string_view raw = line.substr(eq + 1);
        if (!raw.empty() && raw.back() == '\r') {
            raw.remove_suffix(1);
        }
        auto value = unescapeValue(raw);
        if (!value) {
            return std::nullopt;
        }
        table.back().values.emplace_back(std::string(trim(line.substr(0, eq))), std::move(*value));
    }
    return table;
}

std::optional<Table> readTable(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // A missing file reads as an empty table, so the first updateTable of a file starts from
        // nothing.
        if (errno == ENOENT) {
            return Table{};
        }
        setLastErrorFromErrno(errno);
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        setLastErrorFromErrno(EIO);
        return std::nullopt;
    }
    auto table = parseTable(text.str());
    if (!table) {
        setLastError(win32::InvalidData);
    }
    return table;
}

bool updateTable(const std::filesystem::path& file, const std::function<void(Table&)>& change) {
    if (!ensureDirectory(file.parent_path(), 0755)) {
        return false;
    }
    const FileLock lock(file);
    if (!lock.locked()) {
        return false;
    }
    // A failed read returns before change runs, so a malformed file is left as it is instead of
    // being replaced by a table built from nothing.
    auto table = readTable(file);
    if (!table) {
        return false;
    }
    change(*table);
    return writeFileAtomically(file, serializeTable(*table));
}

const TableSection* findSection(const Table& table, std::string_view name) {
    const auto it = std::find_if(table.begin(), table.end(), [name](const auto& s) { return s.name == name; });
    return it == table.end() ? nullptr : &*it;
}

// The returned reference points into the vector, so a later push_back on the same table, including
// another sectionFor that appends, may leave it dangling.
TableSection& sectionFor(Table& table, std::string_view name) {
    const auto it = std::find_if(table.begin(), table.end(), [name](const auto& s) { return s.name == name; });
    if (it != table.end()) {
        return *it;
    }
    table.push_back(TableSection{std::string(name), {}});
    return table.back();
}

} // namespace platform
