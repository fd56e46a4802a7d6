/*
 * Reads and writes the device-certificate file under the system profile folder, with one subfolder
 * per product version. getData returns this version's file and treats a missing file as none. It
 * throws for any other status error, a non-regular file, a file over maxDataSize or a failed read.
 * setData writes a temporary file in the same folder and renames it over the target, so the old
 * content stays until the new file is complete. getPrevVersionData scans the sibling version
 * folders and picks the newest one older than the running version whose file has a size in range.
 */
#include "3fa/CertificateStorage.h"

#include "ErrorCodes.h"
#include "Exception.h"
#include "Logger.h"
#include "StringHelper.h"
#include "platform/FileOps.h"
#include "platform/StateDir.h"

#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>

TAVRO_UNIT_LOGGER(logger);

namespace third_factor_internal::storage {

namespace {

constexpr const char* fileName = "device-cert.json";
constexpr const char* temporaryFileName = "device-cert.json.tmp";
constexpr const char* productVersion = TAVRO_PRODUCT_VERSION;

// Binary mode keeps the bytes exactly as stored. The result is none when the file cannot be opened
// or a read sets badbit; reaching end of file is the normal stop.
std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        return std::nullopt;
    }
    return content;
}

// After a failed write the half-written temporary file must not stay behind.
void discardTemporary(platform::NewFile& file, const std::filesystem::path& path) {
    if (!file.close()) {
        logger->warn("Failed to close handle: {}", WindowsErrorCode());
    }
    if (!platform::deleteFile(path)) {
        logger->warn("Failed to delete temp file {}: {}", path, WindowsErrorCode());
    }
}

} // namespace

std::filesystem::path agentDirectory() {
    return platform::systemProfileDirectory() / "Tavro" / "Agent";
}

std::filesystem::path dataDirectory() {
    return agentDirectory() / productVersion;
}

std::filesystem::path dataFile() {
    return dataDirectory() / fileName;
}

std::optional<std::string> getData() {
    const auto path = dataFile();
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // A missing file shows up as an error code rather than a throw. It falls through to the exists
    // check below and gives none.
    if (error && error != std::errc::no_such_file_or_directory) {
        throw tavro::Exception("3FA certificate file {} cannot be readed", path);
    }
    if (!std::filesystem::exists(status)) {
        return std::nullopt;
    }
    if (!std::filesystem::is_regular_file(status)) {
        throw tavro::Exception("3FA certificate file {} is not a regular file", path);
    }
    // The size is checked before reading, so an oversized file is never loaded into memory;
    // maxDataSize is 10485760 bytes, that is 10 MiB.
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) {
        throw tavro::Exception("3FA certificate file {} cannot be readed", path);
    }
    if (size > maxDataSize) {
        throw tavro::Exception("3FA certificate file {} is too large ({}), max allowed size is {}", path, size,
                               maxDataSize);
    }
    auto content = readWholeFile(path);
    if (!content) {
        throw tavro::Exception("3FA certificate file {} cannot be readed", path);
    }
    return content;
}

void setData(const std::string& data) {
    // Both limits are checked before any folder or file is touched, so a refused call leaves the
    // disk unchanged.
    if (data.empty()) {
        throw std::runtime_error("Empty data");
    }
    if (data.size() > maxDataSize) {
        throw tavro::Exception("Anomaly: 3FA certificate data size ({}) is larger than expected {}", data.size(),
                               maxDataSize);
    }
    const auto directory = dataDirectory();
    // The key is stored unencrypted: only the service account may enter the folder.
    if (!platform::ensureDirectory(directory, 0700)) {
        throw tavro::Exception("Cannot create directory {}", directory);
    }
    const auto temporary = directory / temporaryFileName;
    const auto target = directory / fileName;

    platform::NewFile file(temporary);
    if (!file.valid()) {
        throw tavro::Exception("Failed to create temporary file {}: {}", temporary, WindowsErrorCode());
    }
    if (!file.write(data)) {
        // Taken before the cleanup calls, so the exception reports the code at the write failure
        // rather than whatever the close and delete leave behind.
        const WindowsErrorCode error;
        discardTemporary(file, temporary);
        throw tavro::Exception("Failed to write data to {}: {}", temporary, error);
    }
    if (!file.flush()) {
        const WindowsErrorCode error;
        discardTemporary(file, temporary);
        throw tavro::Exception("Failed to flush file {}: {}", temporary, error);
    }
    // Unlike the two branches above, a failed close does not go through discardTemporary; only the
    // temporary file is deleted.
    if (!file.close()) {
        const WindowsErrorCode error;
        if (!platform::deleteFile(temporary)) {
            logger->warn("Failed to delete temp file {}: {}", temporary, WindowsErrorCode());
        }
        throw tavro::Exception("Failed to close handle: {}", error);
    }
    // Read-only before it takes the name, so that no crash leaves the file under its name in any other mode. A
    // read-only target needs no attribute change: replacing it is a matter of the folder's permissions.
    if (!platform::setFileReadOnly(temporary)) {
        logger->warn("Cannot set read-only attribute on {}: {}", temporary, WindowsErrorCode());
    }
    // The move replaces an existing target in one step. On failure the temporary file is deleted
    // and the old target stays as it was.
    if (!platform::moveFileReplacing(temporary, target)) {
        const WindowsErrorCode error;
        if (!platform::deleteFile(temporary)) {
            logger->warn("Failed to delete temp file {}: {}", temporary, WindowsErrorCode());
        }
        throw tavro::Exception("Cannot move temporary file {} -> {}: {}", temporary, target, error);
    }
    logger->info("The data has been saved to disk");
}

std::optional<std::string> getPrevVersionData() {
    const auto root = agentDirectory();
    std::error_code error;
    // Any error from exists also gives false here, so an unreadable root counts as no older data.
    if (!std::filesystem::exists(root, error)) {
        return std::nullopt;
    }
    static const std::regex versionName(R"(^\d+\.\d+\.\d+\.\d+$)");
    std::optional<std::string> bestVersion;
    std::filesystem::path bestFile;
    // If the folder cannot be opened, the iterator is the end iterator and the loop does not run.
    for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
        const std::string name = entry.path().filename().string();
        if (!std::regex_match(name, versionName) || !entry.is_directory(error)) {
            continue;
        }
        const auto file = entry.path() / fileName;
        if (!std::filesystem::is_regular_file(file, error)) {
            continue;
        }
        const std::uintmax_t size = std::filesystem::file_size(file, error);
        // A file that is empty, larger than maxDataSize or whose size cannot be read is skipped as
        // if absent.
        if (error || size < 1 || size > maxDataSize) {
            continue;
        }
        if (StringHelper::compareVersions(name, productVersion) >= 0) {
            continue;
        }
        if (!bestVersion || StringHelper::compareVersions(name, *bestVersion) > 0) {
            bestVersion = name;
            bestFile = file;
        }
    }
    if (!bestVersion) {
        return std::nullopt;
    }
    // Unlike getData, a chosen file that then cannot be read throws instead of giving none.
    auto content = readWholeFile(bestFile);
    if (!content) {
        throw tavro::Exception("3FA storage: cannot read file {}", bestFile);
    }
    logger->info("Data from previous version {} was read successfully", *bestVersion);
    return content;
}

} // namespace third_factor_internal::storage
