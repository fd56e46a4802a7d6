#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sys/types.h>

namespace platform {

// One file this process created itself (O_EXCL, no link followed) and reads and writes through one descriptor.
// Every call reports failure by its result and the last error; the destructor only closes.
class ExclusiveFile {
public:
    ExclusiveFile() = default;
    ~ExclusiveFile();
    ExclusiveFile(const ExclusiveFile&) = delete;
    ExclusiveFile& operator=(const ExclusiveFile&) = delete;

    // Creates the file for reading and writing; false with the last error 183 when the name is taken.
    bool create(const std::filesystem::path& path, mode_t mode);
    bool isOpen() const { return m_fd >= 0; }

    // Bytes read (0 at the end), none on failure.
    std::optional<size_t> read(char* data, size_t size);
    bool writeAll(const char* data, size_t size);
    std::optional<uint64_t> position() const;
    std::optional<uint64_t> size() const;
    bool seekBegin();
    bool seekEnd();
    // Flushes the data to the disk.
    bool sync();
    // The descriptor is gone afterwards, whatever the answer.
    bool close();

private:
    int m_fd = -1;
};

} // namespace platform
