#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The small tables of the emulated facilities (sessions, accounts, machine facts, service records): a text file
// of "[section]" headers followed by "key=value" lines. Values escape backslash, line breaks, tab and NUL
// ("\\", "\n", "\r", "\t", "\0") so that any byte string survives. Lines starting with ";" or "#" are comments.
namespace platform {

struct TableSection {
    std::string name;
    std::vector<std::pair<std::string, std::string>> values;

    // The first value of the key, or the fallback.
    std::string value(std::string_view key, std::string_view fallback = {}) const;
    bool has(std::string_view key) const;
    // Replaces the key's value or appends it.
    void set(std::string_view key, std::string_view value);
};

using Table = std::vector<TableSection>;

std::string serializeTable(const Table& table);

// none for a line that is neither a header, a comment, a blank nor "key=value" (or a key before any header).
std::optional<Table> parseTable(std::string_view text);

// A missing file is an empty table; an unreadable or malformed file gives none with the last error set.
std::optional<Table> readTable(const std::filesystem::path& file);

// Read, change and write back atomically under the file's lock (the parent folder is created when missing).
// false with the last error set when any step fails; the old file is then untouched.
bool updateTable(const std::filesystem::path& file, const std::function<void(Table&)>& change);

// The section with the name, or nullptr.
const TableSection* findSection(const Table& table, std::string_view name);
TableSection& sectionFor(Table& table, std::string_view name);

} // namespace platform
