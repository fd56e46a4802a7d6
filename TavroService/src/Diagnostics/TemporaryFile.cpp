/*
 * Creates a file with a free name in a subfolder of the service's temporary directory, and turns
 * every failed read, write, seek or close into an exception. The constructor checks the subfolder
 * and prefix, makes the folder with owner-only access when it is absent, then searches for a free
 * name; the file starts open. Reading, writing, seeking and close need the file open, while
 * setReadOnly and rename need it closed and kept after close. A delete-on-close file is removed by
 * close and again by the destructor, which ignores the error.
 */
#include "TemporaryFile.h"

#include "Exception.h"
#include "Logger.h"
#include "platform/LastError.h"
#include "platform/StateDir.h"

#include <fmt/format.h>
#include <random>
#include <regex>
#include <unistd.h>

TAVRO_UNIT_LOGGER(logger);

namespace fs = std::filesystem;

namespace {

// At most this many candidate numbers are tried before the constructor gives up.
constexpr int maxNameAttempts = 65535;

} // namespace

TemporaryFile::TemporaryFile(const fs::path& subfolder, std::string prefix, bool deleteOnClose)
    : m_deleteOnClose(deleteOnClose) {
    checkSubDirInTmpPath(subfolder);
    checkPrefix(prefix);
    const auto folder = createTempDirectory(subfolder);
    // An empty prefix becomes the process id, so "" in process 12345 gives names that begin with
    // "123".
    if (prefix.empty()) {
        prefix = std::to_string(::getpid());
    }
    // Names in the system's form: three characters of the prefix, a 16-bit number in hex, ".TMP"; the number
    // starts at a random point and moves on while the name is taken.
    std::random_device random;
    // The low 16 bits of a random value; with prefix "report", 0x1A2B gives "rep1A2B.TMP", and
    // {:04X} pads 0x1A to "001A".
    unsigned number = random() & 0xffff;
    for (int attempt = 0; attempt < maxNameAttempts; ++attempt, number = (number + 1) & 0xffff) {
        // Zero is skipped but still uses up an attempt; after 0xFFFF the number wraps to 0 and so
        // goes on at 1.
        if (number == 0) {
            continue;
        }
        const auto candidate = folder / fmt::format("{}{:04X}.TMP", prefix.substr(0, 3), number);
        // Mode 0600 limits the file to its owner.
        if (m_file.create(candidate, 0600)) {
            m_path = candidate;
            logger->debug("Temporary file \"{}\" successfully created", m_path.string());
            return;
        }
        // Only a taken name moves on to the next number; any other failure ends construction at
        // once.
        if (platform::getLastError() != platform::win32::AlreadyExists) {
            throw tavro::Exception("Failed to create temporary file \"{}\"", candidate.string());
        }
    }
    // Reached when every name tried was taken.
    throw tavro::Exception("Failed to get temporary filename");
}

// Close errors are only logged, since the destructor must not throw.
TemporaryFile::~TemporaryFile() {
    if (m_open) {
        try {
            close();
        } catch (const std::exception& e) {
            logger->debug("Failed to close temporary file \"{}\": {}", m_path.string(), e.what());
        } catch (...) {
            logger->debug("Failed to close temporary file \"{}\"", m_path.string());
        }
    }
    // A delete-on-close file is removed here even when closing failed; after a successful close it
    // is already gone and the error is ignored.
    if (m_deleteOnClose && !m_path.empty()) {
        std::error_code ignored;
        fs::remove(m_path, ignored);
    }
}

// E.g. "logs/../x" and "./logs" throw, while "logs/x" passes.
void TemporaryFile::checkSubDirInTmpPath(const fs::path& subfolder) {
    for (const auto& part : subfolder) {
        if (part == "." || part == "..") {
            throw tavro::Exception("Incorrect subdirectory path: \"{}\"", subfolder.string());
        }
    }
}

void TemporaryFile::checkPrefix(const std::string& prefix) {
    // Letters, digits, '_', '.' and '-' only, and not dots alone: "ab.c" and "" pass, while ".."
    // and "a b" fail.
    static const std::regex pattern(R"(^(?!\.+$)[a-zA-Z0-9_.-]*$)", std::regex::ECMAScript);
    if (!std::regex_match(prefix, pattern)) {
        throw tavro::Exception("Incorrect temporary filename prefix: \"{}\"", prefix);
    }
}

fs::path TemporaryFile::createTempDirectory(const fs::path& subfolder) {
    const auto folder = platform::tempDirectory() / subfolder;
    // A link is never taken for the folder: the service's temporary directory must stay its own.
    std::error_code error;
    const auto status = fs::symlink_status(folder, error);
    // A lookup that fails for any reason other than absence yields type none and ends in the "not
    // a directory" error below.
    if (status.type() == fs::file_type::not_found) {
        if (!fs::create_directories(folder, error)) {
            throw tavro::Exception("Failed to create directory \"{}\"", folder.string());
        }
        // Replace leaves only owner read, write and search (0700) on the last folder; an existing
        // folder keeps its own permissions.
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
        if (error) {
            throw tavro::Exception("Failed to create directory \"{}\"", folder.string());
        }
    } else if (status.type() != fs::file_type::directory) {
        throw tavro::Exception("\"{}\" already exists but it is not a directory", folder.string());
    }
    return folder;
}

void TemporaryFile::checkOpenState() const {
    if (!m_open) {
        throw tavro::Exception("Temporary file closed");
    }
}

void TemporaryFile::checkCloseState() const {
    if (m_open) {
        throw tavro::Exception("Temporary file opened");
    }
}

void TemporaryFile::checkExists() const {
    if (m_deleteOnClose) {
        throw tavro::Exception("Temporary file deleted after close");
    }
}

uint32_t TemporaryFile::read(std::array<char, blockSize>& buffer) {
    checkOpenState();
    const auto n = m_file.read(buffer.data(), buffer.size());
    // A failed read throws; a success returns at most blockSize bytes.
    if (!n) {
        throw tavro::Exception("Failed to read data");
    }
    return static_cast<uint32_t>(*n);
}

bool TemporaryFile::eof() const {
    checkOpenState();
    const auto at = m_file.position();
    if (!at) {
        throw tavro::Exception("Failed to get current position");
    }
    const auto size = m_file.size();
    if (!size) {
        throw tavro::Exception("Failed to get size");
    }
    // Position and size are both queried afresh; end of file means the position has reached or
    // passed the size.
    return *at >= *size;
}

void TemporaryFile::seekBegin() {
    checkOpenState();
    if (!m_file.seekBegin()) {
        throw tavro::Exception("Failed to move position to the beginning");
    }
}

void TemporaryFile::seekEnd() {
    checkOpenState();
    if (!m_file.seekEnd()) {
        throw tavro::Exception("Failed to move position to the end of file");
    }
}

void TemporaryFile::write(const char* data, size_t size) {
    checkOpenState();
    // Null data throws even when size is zero, because this check comes first.
    if (data == nullptr) {
        throw tavro::Exception("Incorrect data");
    }
    if (size == 0) {
        return;
    }
    if (!m_file.writeAll(data, size)) {
        throw tavro::Exception("Failed to write data");
    }
    // Each successful write is followed by flush, so a kept file is synced on every write.
    flush();
}

void TemporaryFile::flush() {
    // A delete-on-close file is never synced, and an already closed file makes this a silent no-op
    // instead of an error.
    if (m_deleteOnClose || !m_file.isOpen()) {
        return;
    }
    if (!m_file.sync()) {
        throw tavro::Exception("Failed to flush file buffers");
    }
}

void TemporaryFile::close() {
    checkOpenState();
    flush();
    // If closing fails, m_open stays true, so the destructor tries again.
    if (!m_file.close()) {
        throw tavro::Exception("Failed to close file");
    }
    m_open = false;
    if (m_deleteOnClose) {
        std::error_code ignored;
        fs::remove(m_path, ignored);
    }
}

void TemporaryFile::setReadOnly() {
    checkCloseState();
    checkExists();
    // All bits are replaced by read for owner, group and others (0444); this overload throws
    // std::filesystem::filesystem_error on failure.
    fs::permissions(m_path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
}

void TemporaryFile::rename(const fs::path& newPath) {
    checkCloseState();
    checkExists();
    std::error_code error;
    // A failed move, for instance across file systems, falls back to copying and then removing the
    // source.
    fs::rename(m_path, newPath, error);
    if (error) {
        logger->debug("Failed to move \"{}\" in \"{}\"", m_path.string(), newPath.string());
        // Without options copy_file fails when newPath already exists; errors throw
        // filesystem_error, and a false result throws the service's exception.
        if (!fs::copy_file(m_path, newPath)) {
            throw tavro::Exception("Failed to rename \"{}\" in \"{}\"", m_path.string(), newPath.string());
        }
        // A source left behind is only logged; from here on the object refers to the copy.
        if (!fs::remove(m_path, error)) {
            logger->debug("Failed to remove \"{}\" in \"{}\" after successfull copy", m_path.string(),
                          newPath.string());
        }
    }
    // m_path follows the file in both outcomes, so later calls act on newPath.
    m_path = newPath;
}
