/*
 * Writes a zip archive into a TemporaryFile through libarchive's callback interface. The
 * constructor makes the handle and the entry, sets the zip options and opens the archive onto the
 * Output record, whose write callback passes the library's bytes to the file and records a write
 * failure instead of reporting it. Each append checks the name, then writeEntry writes the header,
 * the data and the entry end, checking Output after each step; close writes the rest and closes
 * the file. A failure in construction, writeEntry or close goes through setFailState, which frees
 * the handle, closes and deletes the file and leaves the archive Failed.
 */
#include "WriteArchive.h"

#include "Exception.h"
#include "Logger.h"

#include <archive.h>
#include <archive_entry.h>
#include <array>

TAVRO_UNIT_LOGGER(logger);

namespace fs = std::filesystem;

namespace {

// Empty text when the handle is null or the library has no message.
std::string errorText(archive* handle) {
    const char* text = handle != nullptr ? archive_error_string(handle) : nullptr;
    return text != nullptr ? text : "";
}

// Zero stands for "no handle".
int errorNumber(archive* handle) {
    return handle != nullptr ? archive_errno(handle) : 0;
}

// Any answer but ARCHIVE_OK, warnings included, is a failure.
template <typename Function, typename... Args>
void safeArchiveCall(const char* name, Function function, archive* handle, Args&&... args) {
    if (function(handle, std::forward<Args>(args)...) != ARCHIVE_OK) {
        throw tavro::Exception("{}() failed: {} ({})", name, errorText(handle), errorNumber(handle));
    }
}

// The library's callbacks: nothing may leave them but a result code.
int WriteArchiveOpenCallback(archive*, void*) {
    return ARCHIVE_OK;
}

// A null client record is the only case reported to the library as fatal.
la_ssize_t WriteArchiveWriteCallback(archive*, void* clientData, const void* buffer, size_t length) {
    if (clientData == nullptr) {
        return ARCHIVE_FATAL;
    }
    auto& output = *static_cast<WriteArchive::Output*>(clientData);
    // After the first failure, later bytes are dropped but still counted as written.
    if (output.failed) {
        return static_cast<la_ssize_t>(length);
    }
    try {
        output.file->write(static_cast<const char*>(buffer), length);
    } catch (const std::exception& e) {
        output.failed = true;
        // Storing the message or logging may throw in turn; that is swallowed so that no exception
        // crosses into the C library.
        try {
            output.error = e.what();
            logger->debug("Failed to write data in temporary file: {}", e.what());
        } catch (...) {
        }
    } catch (...) {
        output.failed = true;
    }
    return static_cast<la_ssize_t>(length);
}

int WriteArchiveCloseCallback(archive*, void*) {
    return ARCHIVE_OK;
}

int WriteArchiveFreeCallback(archive*, void*) {
    return ARCHIVE_OK;
}

} // namespace

WriteArchive::WriteArchive(const std::string& subfolder, const char* prefix)
    : m_archive(nullptr, [](archive* handle) { archive_write_free(handle); }),
      m_entry(nullptr, [](archive_entry* entry) { archive_entry_free(entry); }) {
    // Not delete-on-close, because the finished archive must outlive close; a null prefix becomes
    // "" and so the process id.
    m_file = std::make_shared<TemporaryFile>(subfolder, prefix != nullptr ? prefix : "", false);
    try {
        initLibArchiveEntry();
        initTempArchiveOpen(m_file);
    } catch (...) {
        // No archive came to be: its file goes with it.
        m_archive.reset();
        // setFailState closes and deletes the file made above before the exception goes on.
        setFailState();
        throw;
    }
}

// close() runs only for an archive still Open; a failure there is logged and has already passed
// through setFailState. By the releases below, the handle has either been closed or already freed.
WriteArchive::~WriteArchive() {
    if (m_state == State::Open) {
        try {
            close();
        } catch (const std::exception& e) {
            try {
                logger->debug("Exception in WriteArchive destructor: {}", e.what());
            } catch (...) {
            }
        } catch (...) {
            try {
                logger->debug("Unhandled exception in WriteArchive destructor");
            } catch (...) {
            }
        }
    }
    m_names.clear();
    m_file.reset();
    m_entry.reset();
    m_archive.reset();
}

void WriteArchive::initLibArchiveEntry() {
    m_archive.reset(archive_write_new());
    if (!m_archive) {
        throw tavro::Exception("Archive handler creation error");
    }
    m_entry.reset(archive_entry_new());
    if (!m_entry) {
        throw tavro::Exception("Archive entry handler creation error");
    }
    // A warning from the library, such as for an unknown option, counts as a failure through
    // safeArchiveCall.
    safeArchiveCall("archive_write_set_format_zip", archive_write_set_format_zip, m_archive.get());
    safeArchiveCall("archive_write_set_options", archive_write_set_options, m_archive.get(), "compression=deflate");
    safeArchiveCall("archive_write_set_options", archive_write_set_options, m_archive.get(), "compression-level=5");
    // A block size of zero turns off the library's padding of output to whole blocks, so the file
    // holds only the archive's own bytes.
    if (archive_write_set_bytes_per_block(m_archive.get(), 0) != ARCHIVE_OK) {
        throw tavro::Exception("{}() failed: {} ({})", "archive_write_set_bytes_per_block", errorText(m_archive.get()),
                               errorNumber(m_archive.get()));
    }
}

void WriteArchive::initTempArchiveOpen(const std::shared_ptr<TemporaryFile>& file) {
    // A raw pointer: m_file keeps the TemporaryFile alive for as long as the handle can call back.
    m_output.file = file.get();
    if (archive_write_open2(m_archive.get(), &m_output, WriteArchiveOpenCallback, WriteArchiveWriteCallback,
                            WriteArchiveCloseCallback, WriteArchiveFreeCallback) != ARCHIVE_OK) {
        throw tavro::Exception("{}() failed: {} ({})", "archive_write_open2", errorText(m_archive.get()),
                               errorNumber(m_archive.get()));
    }
    logger->debug("Beginnig archive creation in temporary file: \"{}\"", file->filepath().string());
}

void WriteArchive::checkState() const {
    if (m_state == State::Closed) {
        throw tavro::Exception("Archive closed");
    }
    if (m_state == State::Failed) {
        throw tavro::Exception("Archive failed");
    }
}

// E.g. "logs/a.txt" passes, while "logs/../a.txt" and "logs/" (no file name) throw.
void WriteArchive::checkNameInArchive(const fs::path& name) {
    for (const auto& part : name) {
        if (part == "." || part == "..") {
            throw tavro::Exception("Incorrect filename path: \"{}\"", name.generic_string());
        }
    }
    if (!name.has_filename()) {
        throw tavro::Exception("\"{}\" is not a file name", name.generic_string());
    }
}

// The name is recorded before anything is written. A duplicate, like any check in the append
// methods before writeEntry, throws without touching the state, so the archive stays Open and
// usable.
void WriteArchive::checkInsertedPaths(const fs::path& name) {
    if (!m_names.insert(name).second) {
        throw tavro::Exception("File \"{}\" is already in archive", name.generic_string());
    }
}

// One entry object is cleared and reused for every file; names are stored with '/' separators as
// regular files with mode 0400, and no size is set.
void WriteArchive::prepareArchiveEntry(const fs::path& name) {
    archive_entry_clear(m_entry.get());
    archive_entry_set_pathname_utf8(m_entry.get(), name.generic_string().c_str());
    archive_entry_set_filetype(m_entry.get(), AE_IFREG);
    archive_entry_set_perm(m_entry.get(), 0400);
}

// Output is checked after every step because the write callback never reports a failure to the
// library. Any exception, including one from writeData, fails the whole archive and deletes its
// file.
void WriteArchive::writeEntry(const fs::path& name, const std::function<void()>& writeData) {
    try {
        prepareArchiveEntry(name);
        safeArchiveCall("archive_write_header", archive_write_header, m_archive.get(), m_entry.get());
        throwIfOutputFailed();
        writeData();
        throwIfOutputFailed();
        safeArchiveCall("archive_write_finish_entry", archive_write_finish_entry, m_archive.get());
        throwIfOutputFailed();
    } catch (...) {
        setFailState();
        throw;
    }
}

void WriteArchive::throwIfOutputFailed() const {
    if (m_output.failed) {
        throw tavro::Exception("Failed to write data in temporary file: {}", m_output.error);
    }
}

void WriteArchive::appendBuffer(const char* data, size_t size, const fs::path& name) {
    checkState();
    if (data == nullptr) {
        throw tavro::Exception("Incorrect data");
    }
    checkNameInArchive(name);
    checkInsertedPaths(name);
    logger->debug("Start to append data buffer to archive as \"{}\"", name.generic_string());
    writeEntry(name, [&] {
        // A size of zero makes an empty entry; otherwise the library must take every byte in one
        // call.
        if (size > 0 && archive_write_data(m_archive.get(), data, size) != static_cast<la_ssize_t>(size)) {
            throw tavro::Exception("Failed to write data buffer to archive");
        }
    });
    logger->debug("Append data buffer added to archive is completed");
}

void WriteArchive::appendFile(std::shared_ptr<TemporaryFile> file, const fs::path& name) {
    checkState();
    if (!file) {
        throw tavro::Exception("Incorrect file handler");
    }
    checkNameInArchive(name);
    checkInsertedPaths(name);
    logger->debug("Start to append file from fileHandler to archive as \"{}\"", name.generic_string());
    writeEntry(name, [&] {
        // The source is rewound and read to its end, which leaves its position at the end; a
        // closed source throws inside writeEntry and so fails the archive.
        file->seekBegin();
        std::array<char, TemporaryFile::blockSize> block{};
        while (!file->eof()) {
            const auto count = file->read(block);
            if (count == 0) {
                break; // the file shrank under us; what was there is in the entry
            }
            if (archive_write_data(m_archive.get(), block.data(), count) != static_cast<la_ssize_t>(count)) {
                throw tavro::Exception("Failed to write data from FileHandler to archive");
            }
            // Checked per block, so a failed file write stops the copy early.
            throwIfOutputFailed();
        }
    });
    logger->debug("Append file from FileHandler to archive is completed");
}

void WriteArchive::close() {
    checkState();
    try {
        // Closing writes what the library still holds, such as the zip directory, through the
        // callback, so Output is checked after it.
        safeArchiveCall("archive_write_close", archive_write_close, m_archive.get());
        throwIfOutputFailed();
        // The kept file is closed, and so synced, but stays on disk for the caller.
        if (m_file->isOpen()) {
            m_file->close();
        }
    } catch (...) {
        setFailState();
        throw;
    }
    logger->debug("Archive creation completed \"{}\"", m_file->filepath().string());
    // Closed is set only after every step succeeded; any failure above leaves the archive Failed
    // instead.
    m_state = State::Closed;
}

// The file is returned even for a failed archive, whose file on disk has then been removed.
std::optional<std::shared_ptr<TemporaryFile>> WriteArchive::temporaryFile() const {
    if (!m_file) {
        return std::nullopt;
    }
    return m_file;
}

void WriteArchive::setFailState() {
    m_state = State::Failed;
    // The handle goes through its owner only, so it is never freed twice.
    m_archive.reset();
    logger->debug("Archive creation failed");
    if (!m_file) {
        return;
    }
    // Only std::exception is caught from this close.
    if (m_file->isOpen()) {
        try {
            m_file->close();
        } catch (const std::exception& e) {
            logger->debug("Failed to close archive temporary file: {}", e.what());
        }
    }
    try {
        std::error_code error;
        // symlink_status makes a link at the path count as present, and the link itself is what
        // gets removed; the throwing status call is caught below.
        if (fs::exists(fs::symlink_status(m_file->filepath()))) {
            if (!fs::remove(m_file->filepath(), error)) {
                logger->debug("Archive deletion error");
            }
        }
    } catch (const std::exception& e) {
        logger->debug("Archive deletion error: {}", e.what());
    }
}
