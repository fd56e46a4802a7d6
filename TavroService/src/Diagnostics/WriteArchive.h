#pragma once

#include "TemporaryFile.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

struct archive;
struct archive_entry;

// One zip archive (deflate, level 5) written entry by entry into a temporary file of its own. Entry names are
// checked (no "." or "..", no duplicates); once an entry has started, any failure makes the archive failed and
// removes its file.
class WriteArchive {
public:
    WriteArchive(const std::string& subfolder, const char* prefix);
    ~WriteArchive();
    WriteArchive(const WriteArchive&) = delete;
    WriteArchive& operator=(const WriteArchive&) = delete;

    void appendBuffer(const char* data, size_t size, const std::filesystem::path& name);
    void appendFile(std::shared_ptr<TemporaryFile> file, const std::filesystem::path& name);
    void close();
    std::optional<std::shared_ptr<TemporaryFile>> temporaryFile() const;

private:
    enum class State { Open = 0, Closed = 1, Failed = 2 };
    struct PathHash {
        size_t operator()(const std::filesystem::path& path) const { return std::filesystem::hash_value(path); }
    };

    void checkState() const;
    static void checkNameInArchive(const std::filesystem::path& name);
    void checkInsertedPaths(const std::filesystem::path& name);
    void prepareArchiveEntry(const std::filesystem::path& name);
    void initLibArchiveEntry();
    void initTempArchiveOpen(const std::shared_ptr<TemporaryFile>& file);
    void setFailState();
    void writeEntry(const std::filesystem::path& name, const std::function<void()>& writeData);
    void throwIfOutputFailed() const;

public:
    // Where the library's bytes go. A failed write is recorded here and the library told it succeeded: a library
    // that sees its output fail gives up without freeing its compressor, so the writer reports the failure itself.
    struct Output {
        TemporaryFile* file = nullptr;
        bool failed = false;
        std::string error;
    };

private:
    std::unique_ptr<archive, std::function<void(archive*)>> m_archive;
    std::unique_ptr<archive_entry, std::function<void(archive_entry*)>> m_entry;
    std::shared_ptr<TemporaryFile> m_file;
    Output m_output;
    std::unordered_set<std::filesystem::path, PathHash> m_names;
    State m_state = State::Open;
};
