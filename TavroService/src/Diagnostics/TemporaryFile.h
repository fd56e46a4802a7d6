#pragma once

#include "platform/ExclusiveFile.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

// A file with a unique name in a subfolder of the service's temporary directory, read and written by one owner.
// The name is the prefix's first three characters, four hexadecimal digits and ".TMP". A delete-on-close file
// is removed when it is closed or destroyed; any other file stays and every write to it reaches the disk.
class TemporaryFile {
public:
    static constexpr size_t blockSize = 8192;

    TemporaryFile(const std::filesystem::path& subfolder, std::string prefix, bool deleteOnClose);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool isOpen() const { return m_open; }
    const std::filesystem::path& filepath() const { return m_path; }

    uint32_t read(std::array<char, blockSize>& buffer);
    bool eof() const;
    void seekBegin();
    void seekEnd();
    void write(const char* data, size_t size);
    void flush();
    void close();
    void setReadOnly();
    void rename(const std::filesystem::path& newPath);

private:
    void checkOpenState() const;
    void checkCloseState() const;
    void checkExists() const;
    static void checkSubDirInTmpPath(const std::filesystem::path& subfolder);
    static void checkPrefix(const std::string& prefix);
    static std::filesystem::path createTempDirectory(const std::filesystem::path& subfolder);

    platform::ExclusiveFile m_file;
    std::filesystem::path m_path;
    bool m_open = true;
    bool m_deleteOnClose = false;
};
