#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace platform {

// An exclusive advisory lock (flock) on "<path>.lock", held for the object's life; serialises writers of the
// emulated stores across processes.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool locked() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Writes the file through "<path>.tmp" (synced, then renamed over the old one) so that a crash never leaves a
// half-written file. On failure the old file is untouched, no temporary file is left, false is returned and the
// last error is set.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);

} // namespace platform
