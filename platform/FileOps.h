#pragma once

#include <cstdio>
#include <filesystem>
#include <string_view>

// File steps for replacing a small file through a temporary one, each reporting failure by its return value and
// the last error.
namespace platform {

// A file created anew (truncated when it exists) for writing by this process alone, mode 0600.
class NewFile {
public:
    explicit NewFile(const std::filesystem::path& path);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    bool valid() const { return m_fd >= 0; }
    // Writes every byte.
    bool write(std::string_view data);
    // Flushes the file's data to the disk.
    bool flush();
    bool close();

private:
    int m_fd = -1;
};

// Moves the file onto the target, replacing it (also when the target is read-only).
bool moveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

bool deleteFile(const std::filesystem::path& path);

// Leaves the file readable by its owner only and writable by no one.
bool setFileReadOnly(const std::filesystem::path& path);

// Before a file is opened for appending by name: creates it (mode 0600) when missing without following a link
// at its name, and checks that it is a regular file of the caller's own. False with the last error set otherwise.
bool prepareOwnAppendFile(const std::filesystem::path& path);

// The open stream is the file the name stands for now (no link's target, no file put in its place since).
bool streamIsFile(std::FILE* stream, const std::filesystem::path& path);

} // namespace platform
