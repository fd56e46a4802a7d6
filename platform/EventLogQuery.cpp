#include "platform/EventLog.h"

#include "platform/Descriptor.h"
#include "platform/EventLogInternal.h"
#include "platform/LastError.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform::eventlog {

std::uint64_t lineStartFrom(int fd, std::uint64_t offset, std::uint64_t end) {
    if (offset == 0) {
        return 0;
    }
    std::vector<char> buffer(64 * 1024);
    for (std::uint64_t at = offset - 1; at < end;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        if (const void* newline = std::memchr(buffer.data(), '\n', static_cast<std::size_t>(n))) {
            return at + static_cast<std::uint64_t>(static_cast<const char*>(newline) - buffer.data()) + 1;
        }
        at += static_cast<std::uint64_t>(n);
    }
    return end;
}

namespace {

// Reads one file line by line with a bounded buffer; lines over the limit are skipped whole. A line is handed out
// as a view into the buffer when it lies there whole, valid until the next call.
class LineReader {
public:
    enum class Result { Line, TooLong, End, Failed };

    // Reads no more than the budget from where the descriptor stands.
    LineReader(int fd, std::uint64_t budget)
        : m_fd(fd), m_buffer(static_cast<std::size_t>(std::clamp<std::uint64_t>(budget, 1, 256 * 1024))),
          m_budget(budget) {}
    ~LineReader() { ::close(m_fd); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    Result next(std::string_view& line) {
        m_spill.clear();
        bool spilled = false;
        bool tooLong = false;
        for (;;) {
            if (m_begin == m_end) {
                if (m_eof) {
                    if (tooLong) {
                        return Result::TooLong;
                    }
                    if (!spilled) {
                        return Result::End;
                    }
                    line = m_spill;
                    return Result::Line;
                }
                if (!fill()) {
                    return Result::Failed;
                }
                continue;
            }
            const char* start = m_buffer.data() + m_begin;
            const auto* newline =
                static_cast<const char*>(std::memchr(start, '\n', static_cast<size_t>(m_end - m_begin)));
            const size_t take = newline != nullptr ? static_cast<size_t>(newline - start) : m_end - m_begin;
            if (newline != nullptr && !spilled) {
                m_begin += take + 1;
                if (take > maxRecordSize) {
                    return Result::TooLong;
                }
                line = std::string_view(start, take);
                return Result::Line;
            }
            spilled = true;
            if (!tooLong) {
                if (m_spill.size() + take > maxRecordSize) {
                    tooLong = true;
                    m_spill.clear();
                    m_spill.shrink_to_fit();
                } else {
                    m_spill.append(start, take);
                }
            }
            m_begin += take;
            if (newline != nullptr) {
                ++m_begin;
                if (tooLong) {
                    return Result::TooLong;
                }
                line = m_spill;
                return Result::Line;
            }
        }
    }

private:
    bool fill() {
        m_begin = 0;
        m_end = 0;
        for (;;) {
            const auto want = static_cast<size_t>(std::min<std::uint64_t>(m_buffer.size(), m_budget));
            const ssize_t n = want == 0 ? 0 : ::read(m_fd, m_buffer.data(), want);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                setLastErrorFromErrno(errno);
                return false;
            }
            m_end = static_cast<size_t>(n);
            m_budget -= static_cast<std::uint64_t>(n);
            m_eof = n == 0;
            return true;
        }
    }

    int m_fd;
    std::vector<char> m_buffer;
    std::uint64_t m_budget;
    std::string m_spill;
    size_t m_begin = 0;
    size_t m_end = 0;
    bool m_eof = false;
};

std::string unescapeXml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const size_t amp = text.find('&');
        out.append(text.substr(0, amp));
        if (amp == std::string_view::npos) {
            break;
        }
        text.remove_prefix(amp);
        const size_t semi = text.find(';');
        const auto entity = text.substr(0, semi == std::string_view::npos ? 0 : semi + 1);
        if (entity == "&amp;") {
            out += '&';
        } else if (entity == "&lt;") {
            out += '<';
        } else if (entity == "&gt;") {
            out += '>';
        } else if (entity == "&quot;") {
            out += '"';
        } else if (entity == "&apos;") {
            out += '\'';
        } else if (entity.size() > 3 && entity[1] == '#') {
            unsigned long code = 0;
            const bool hex = entity[2] == 'x';
            for (char c : entity.substr(hex ? 3 : 2, entity.size() - (hex ? 4 : 3))) {
                code = code * (hex ? 16 : 10) + static_cast<unsigned long>(std::isdigit(static_cast<unsigned char>(c))
                                                                               ? c - '0'
                                                                               : (c | 0x20) - 'a' + 10);
            }
            out += code < 0x80 ? static_cast<char>(code) : '?';
        } else {
            out += '&';
            text.remove_prefix(1);
            continue;
        }
        text.remove_prefix(entity.size());
    }
    return out;
}

// The value of the first attribute `name="..."` of the first element `<element ` in the record.
std::optional<std::string_view> attribute(std::string_view xml, std::string_view element, std::string_view name) {
    const void* found = ::memmem(xml.data(), xml.size(), element.data(), element.size());
    if (found == nullptr) {
        return std::nullopt;
    }
    const size_t at = static_cast<size_t>(static_cast<const char*>(found) - xml.data());
    const size_t close = xml.find('>', at);
    const auto tag = xml.substr(at, close == std::string_view::npos ? std::string_view::npos : close - at);
    const size_t key = tag.find(name);
    if (key == std::string_view::npos) {
        return std::nullopt;
    }
    const size_t open = key + name.size();
    const size_t end = tag.find('"', open);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return tag.substr(open, end - open);
}

// What a query passes over in one file: counted, and said once per reason when the query ends, so that whatever a
// file holds costs the caller a few lines.
struct FileReport {
    std::uint64_t tooLong = 0;
    std::uint64_t unparsable = 0;
    std::uint64_t unreadableTime = 0;
    bool olderPassedOver = false; // the file is longer than the bound, and was read down to it
    int readError = 0;            // errno of an open or read that failed

    bool any() const { return tooLong + unparsable + unreadableTime > 0 || olderPassedOver || readError != 0; }
};

std::string lineCount(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " line" : " lines");
}

// What a query says about the files it read: every one of root's, and of writers' files at most
// maxReportedWriterFiles, the rest in one line.
class Reports {
public:
    explicit Reports(std::uint64_t bound) : m_bound(bound) {}

    void add(const std::string& path, const FileReport& report, bool writers) {
        if (!report.any()) {
            return;
        }
        if (writers && m_writerFiles++ >= maxReportedWriterFiles) {
            ++m_moreWriterFiles;
            return;
        }
        if (report.readError != 0) {
            m_lines.push_back("records of " + path +
                              " not read: " + std::error_code(report.readError, std::generic_category()).message());
        }
        if (report.olderPassedOver) {
            m_lines.push_back("older records of " + path + " passed over: a query reads at most the newest " +
                              std::to_string(m_bound) + " bytes of a file");
        }
        if (report.tooLong > 0) {
            m_lines.push_back("record over 1 MiB in " + path + ": " + lineCount(report.tooLong));
        }
        if (report.unparsable > 0) {
            m_lines.push_back("unparsable record in " + path + ": " + lineCount(report.unparsable));
        }
        if (report.unreadableTime > 0) {
            m_lines.push_back("record with an unreadable time in " + path + ": " + lineCount(report.unreadableTime));
        }
    }
    void addLine(std::string line) { m_lines.push_back(std::move(line)); }

    void say(const std::function<void(std::string_view)>& onSkipped) {
        if (m_moreWriterFiles > 0) {
            m_lines.push_back("lines passed over or not read in " + std::to_string(m_moreWriterFiles) +
                              " more writers' files");
        }
        for (const auto& line : m_lines) {
            onSkipped(line);
        }
        m_lines.clear();
        m_moreWriterFiles = 0;
    }

private:
    std::uint64_t m_bound;
    std::vector<std::string> m_lines;
    std::size_t m_writerFiles = 0;
    std::uint64_t m_moreWriterFiles = 0;
};

// What one line is to a query of the provider.
struct Line {
    enum class Kind { Blank, Unparsable, Other, UnreadableTime, Record } kind;
    std::optional<std::chrono::system_clock::time_point> time; // a record's own time, when it has one
};

Line classify(std::string_view xml, std::string_view provider) {
    if (xml.empty()) {
        return {Line::Kind::Blank, std::nullopt};
    }
    if (!xml.starts_with("<Event") || !xml.ends_with("</Event>")) {
        return {Line::Kind::Unparsable, std::nullopt};
    }
    // The provider first: most lines of a shared channel belong to another program.
    const auto name = attribute(xml, "<Provider", "Name=\"");
    if (!name || (name->find('&') == std::string_view::npos ? *name != provider : unescapeXml(*name) != provider)) {
        return {Line::Kind::Other, std::nullopt};
    }
    if (const auto timeText = attribute(xml, "<TimeCreated", "SystemTime=\"")) {
        const auto parsed = parseSystemTime(*timeText);
        if (!parsed) {
            return {Line::Kind::UnreadableTime, std::nullopt};
        }
        return {Line::Kind::Record, parsed};
    }
    return {Line::Kind::Record, std::nullopt};
}

// Root's channel: its previous file, then its current one, read forward.
struct Source {
    std::vector<std::unique_ptr<LineReader>> readers;
    std::vector<std::string> paths;
    std::vector<FileReport> reports;
    std::size_t at = 0; // the reader being read
    std::string_view line;
    std::chrono::system_clock::time_point time{};
    bool ready = false; // `line` holds the next record of this source
    bool done = false;
};

// Moves the source to its next record of the provider; false when the file could not be read.
bool advance(Source& source, std::string_view provider) {
    source.ready = false;
    while (!source.done) {
        FileReport& report = source.reports[source.at];
        switch (source.readers[source.at]->next(source.line)) {
        case LineReader::Result::End:
            source.done = ++source.at == source.readers.size();
            continue;
        case LineReader::Result::Failed:
            report.readError = errno != 0 ? errno : EIO;
            source.done = true;
            return false;
        case LineReader::Result::TooLong:
            ++report.tooLong;
            continue;
        case LineReader::Result::Line:
            break;
        }
        const Line line = classify(source.line, provider);
        switch (line.kind) {
        case Line::Kind::Unparsable:
            ++report.unparsable;
            continue;
        case Line::Kind::UnreadableTime:
            ++report.unreadableTime;
            continue;
        case Line::Kind::Blank:
        case Line::Kind::Other:
            continue;
        case Line::Kind::Record:
            break;
        }
        if (line.time) {
            source.time = *line.time;
        }
        source.ready = true;
        return true;
    }
    return true;
}

// Root's channel file must be readable when it exists. Of a file past the bound only its newest lines within the
// bound are read, and the report says so.
std::unique_ptr<LineReader> openSource(int fd, bool& failed, struct stat& st, std::uint64_t bound, FileReport& report) {
    if (fd < 0) {
        if (errno != ENOENT) {
            setLastErrorFromErrno(errno);
            failed = true;
        }
        return nullptr;
    }
    const bool known = ::fstat(fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode)) {
        known ? setLastError(win32::InvalidData) : static_cast<void>(setLastErrorFromErrno(errno));
        failed = true;
        ::close(fd);
        return nullptr;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t first = size > bound ? size - bound : 0;
    const std::uint64_t from = lineStartFrom(fd, first, size);
    report.olderPassedOver = first > 0;
    if (::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) {
        setLastErrorFromErrno(errno);
        failed = true;
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<LineReader>(fd, first + bound - from);
}

// The start of the line that holds the offset: just after the last line end before it, or `begin` when there is
// none after it. It looks back in pieces that grow from a short one, as most lines are short; the bytes it read before
// that start, which the caller's block does not read again, are added to `spent`.
std::uint64_t lineStartBefore(int fd, std::uint64_t at, std::uint64_t begin, std::uint64_t& spent) {
    std::vector<char> buffer(4 * 1024);
    for (std::size_t piece = 256; at > begin; piece = std::min(piece * 2, buffer.size())) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, at - begin));
        const std::uint64_t from = at - want;
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(from));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != static_cast<ssize_t>(want)) {
            return at; // the file shrank meanwhile: what is left is read as it is
        }
        if (const void* newline = ::memrchr(buffer.data(), '\n', want)) {
            const auto start = from + static_cast<std::uint64_t>(static_cast<const char*>(newline) - buffer.data()) + 1;
            spent += start - from;
            return start;
        }
        at = from;
    }
    return begin;
}

// The first line start at or after the offset (which is past 0) and before the end; the end when there is none. It
// looks on from just before the offset in pieces that grow from a short one; the bytes it read before that start, which
// the caller's block does not read again, are added to `spent`.
std::uint64_t lineStartAfter(int fd, std::uint64_t at, std::uint64_t end, std::uint64_t& spent) {
    std::vector<char> buffer(4 * 1024);
    std::uint64_t from = at - 1;
    for (std::size_t piece = 256; from < end; piece = std::min(piece * 2, buffer.size())) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, end - from));
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(from));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return end; // the file shrank meanwhile
        }
        if (const void* newline = std::memchr(buffer.data(), '\n', static_cast<std::size_t>(n))) {
            const auto start = from + static_cast<std::uint64_t>(static_cast<const char*>(newline) - buffer.data()) + 1;
            spent += start - from;
            return start;
        }
        spent += static_cast<std::uint64_t>(n);
        from += static_cast<std::uint64_t>(n);
    }
    return end;
}

// When the file last changed as the kernel saw it: an account sets its files' other times as it likes, and its records'
// times too, but not this one. Kept within what the clock holds (a clock set back leaves later times behind).
std::chrono::system_clock::time_point changeTime(const struct stat& st) {
    constexpr std::int64_t limit = 9'000'000'000;
    const auto seconds = std::clamp<std::int64_t>(st.st_ctim.tv_sec, 0, limit);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(seconds) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
}

// The records of the non-root writers' files that a query takes: the newest within the writers' budget, found with
// one file open at a time and held until they are merged with root's channel.
//
// Each writer's files are read backward from their end in blocks. First every writer in turn reads its newest records
// up to an even share of the budget, so that neither the times an account gives its records (or its files) nor the
// number of its records take another writer's share. What is left of the budget then goes to the newest records of
// all writers together, as one capped channel keeps them: always next the block of the writer whose records read so
// far reach least far back. A writer's older part is passed over once its records are older than the period. A block
// without any record time puts its writer behind all others with records in the period. A record counts at most as new
// as its file's last change as the kernel keeps it, so that an account stamping its records in the future does not keep
// records others wrote later out of the budget.
class WriterRecords {
public:
    struct Kept {
        std::chrono::system_clock::time_point time;
        std::uint64_t position; // in the writer's files, in file order (previous file first)
        std::uint64_t at;       // in the held bytes
        uid_t uid;
        std::uint32_t length;
    };

    WriterRecords(int folder, std::filesystem::path folderPath, std::string_view provider,
                  std::chrono::system_clock::time_point since, std::uint64_t fileBound, std::uint64_t budget)
        : m_folder(folder), m_folderPath(std::move(folderPath)), m_provider(provider), m_since(since),
          m_fileBound(fileBound), m_budget(budget) {
        // Reserved, not touched: pages are taken as records come. A block read within the budget may pass it by one
        // block, which is never longer than a file's bound.
        m_bytes.reserve(static_cast<std::size_t>(budget + fileBound));
        m_kept.reserve(static_cast<std::size_t>((budget + fileBound) / (sizeof(Kept) + 32)));
    }

    // Finds the writers, keeping those whose files changed last; files that cannot be looked at are reported.
    void list(Reports& reports) {
        const int own = ::openat(m_folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = own >= 0 ? ::fdopendir(own) : nullptr;
        if (dir == nullptr) {
            if (own >= 0) {
                ::close(own);
            }
            FileReport report;
            report.readError = errno;
            reports.add(m_folderPath.string(), report, true);
            return;
        }
        const auto lessRecent = [](const Writer& a, const Writer& b) { return a.changed > b.changed; };
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            const bool current = name.ends_with(".log");
            if (!current && !name.ends_with(".log.1")) {
                continue;
            }
            const auto uid = writerNameUid(name);
            if (!uid) {
                continue;
            }
            // A writer is found by its current file; by its previous one only when it has no current one.
            if (!current && (openBeneath(m_folder, fileName(*uid, 1).c_str(), O_PATH).valid() || errno != ENOENT)) {
                continue;
            }
            Writer writer;
            writer.uid = *uid;
            look(writer, 1);
            look(writer, 0);
            if (!writer.files[0].present && !writer.files[1].present) {
                for (int file = 0; file < 2; ++file) {
                    reports.add(path(*uid, file), writer.reports[file], true);
                }
                continue;
            }
            m_writers.push_back(std::move(writer));
            std::push_heap(m_writers.begin(), m_writers.end(), lessRecent);
            if (m_writers.size() > maxQueryWriters) {
                std::pop_heap(m_writers.begin(), m_writers.end(), lessRecent);
                for (int file = 0; file < 2; ++file) {
                    reports.add(path(m_writers.back().uid, file), m_writers.back().reports[file], true);
                }
                m_writers.pop_back();
                ++m_leftOut;
            }
        }
        ::closedir(dir);
        std::sort(m_writers.begin(), m_writers.end(), [](const Writer& a, const Writer& b) { return a.uid < b.uid; });
        if (m_leftOut > 0) {
            reports.addLine(std::to_string(m_leftOut) + " writers passed over: a query reads the files of the " +
                            std::to_string(maxQueryWriters) + " writers whose files changed last");
        }
    }

    // Reads each writer's share, then the newest blocks within the budget, then orders what it took by time; what it
    // passed over is reported.
    void read(Reports& reports) {
        for (auto& writer : m_writers) {
            writer.frontier = writer.changed;
            writer.at = writer.files[1].present ? 1 : 0;
        }
        // One block a writer a turn, each block within what is left of the writer's share.
        const std::uint64_t share = m_writers.empty() ? 0 : m_budget / m_writers.size();
        std::vector<std::size_t> turns;
        for (std::size_t i = 0; i < m_writers.size(); ++i) {
            if (m_writers[i].frontier >= m_since) {
                turns.push_back(i);
            }
        }
        while (!turns.empty() && !spent()) {
            std::size_t next = 0;
            for (const std::size_t i : turns) {
                if (spent()) {
                    break;
                }
                Writer& writer = m_writers[i];
                const std::uint64_t read = m_read;
                const std::uint64_t held = m_held;
                const Step step = readBlock(writer, share - writer.used);
                writer.used += std::max(m_read - read, m_held - held);
                writer.done = step == Step::Done;
                if (step == Step::More && writer.used < share && writer.frontier >= m_since) {
                    turns[next++] = i;
                }
            }
            turns.resize(next);
        }
        std::vector<std::size_t> heap;
        for (std::size_t i = 0; i < m_writers.size(); ++i) {
            if (!m_writers[i].done) {
                heap.push_back(i);
            }
        }
        // The writer whose records reach least far back on top; on a tie the lower uid, as the merge orders them.
        const auto behind = [this](std::size_t a, std::size_t b) {
            const Writer& x = m_writers[a];
            const Writer& y = m_writers[b];
            return x.frontier != y.frontier ? x.frontier < y.frontier : x.uid > y.uid;
        };
        std::make_heap(heap.begin(), heap.end(), behind);
        while (!heap.empty() && m_writers[heap.front()].frontier >= m_since) {
            if (spent()) {
                const auto left = std::count_if(heap.begin(), heap.end(),
                                                [this](std::size_t i) { return m_writers[i].frontier >= m_since; });
                reports.addLine("older records of " + std::to_string(left) +
                                " writers passed over: a query reads at most the newest " + std::to_string(m_budget) +
                                " bytes of all writers' files together");
                break;
            }
            std::pop_heap(heap.begin(), heap.end(), behind);
            if (readBlock(m_writers[heap.back()], unlimited) == Step::More) {
                std::push_heap(heap.begin(), heap.end(), behind);
            } else {
                heap.pop_back();
            }
        }
        for (const auto& writer : m_writers) {
            for (int file = 0; file < 2; ++file) {
                reports.add(path(writer.uid, file), writer.reports[file], true);
            }
        }
        std::sort(m_kept.begin(), m_kept.end(), [](const Kept& a, const Kept& b) {
            return std::tie(a.time, a.uid, a.position) < std::tie(b.time, b.uid, b.position);
        });
    }

    const std::vector<Kept>& kept() const { return m_kept; }
    std::string_view bytes(const Kept& kept) const { return {m_bytes.data() + kept.at, kept.length}; }

private:
    // A file's first block is small, so that the budget reaches the newest records of many writers; the blocks
    // after it grow to the largest.
    static constexpr std::uint64_t firstBlockSize = 4 * 1024;
    static constexpr std::uint64_t blockSize = 64 * 1024;
    static constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();

    // What reading a block left of a writer: more to read, nothing, or a next record longer than the block's limit.
    enum class Step { More, Done, OverLimit };

    // One file of a writer as the query first found it, read backward: [begin, end) is still to be read.
    struct File {
        bool present = false;
        dev_t device = 0;
        ino_t inode = 0;
        std::uint64_t size = 0;
        bool started = false;
        bool cut = false;                                // longer than the bound
        std::chrono::system_clock::time_point changed{}; // no record of the file counts as newer
        std::uint64_t block = firstBlockSize;
        std::uint64_t begin = 0;
        std::uint64_t end = 0;
    };

    struct Writer {
        uid_t uid = 0;
        std::chrono::system_clock::time_point changed{};
        std::chrono::system_clock::time_point frontier{};
        std::array<File, 2> files;         // previous, current
        std::array<FileReport, 2> reports; // the same
        int at = 1;                        // the file being read
        std::vector<std::size_t> pending;  // records at the head of a block read, still without a time
        std::uint64_t used = 0;            // of its share: the more of the bytes read and held for it
        bool done = false;
    };

    bool spent() const { return m_read >= m_budget || m_held >= m_budget; }

    static std::string fileName(uid_t uid, int file) { return std::to_string(uid) + (file == 0 ? ".log.1" : ".log"); }
    std::string path(uid_t uid, int file) const { return (m_folderPath / fileName(uid, file)).string(); }

    // A writer's file, taken only when its owner is the uid its name gives; no link followed, no mount entered.
    void look(Writer& writer, int file) {
        const Descriptor fd = openBeneath(m_folder, fileName(writer.uid, file).c_str(), O_RDONLY);
        struct stat st {};
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
            if (errno != ENOENT && errno != ELOOP && errno != EXDEV) {
                writer.reports[file].readError = errno;
            }
            return;
        }
        if (!S_ISREG(st.st_mode) || st.st_uid != writer.uid) {
            return;
        }
        writer.files[file] = {true, st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size)};
        writer.files[file].changed = changeTime(st);
        writer.changed = std::max(writer.changed, writer.files[file].changed);
    }

    // The writer's next file back, when it has one.
    static bool nextFile(Writer& writer) {
        do {
            --writer.at;
        } while (writer.at >= 0 && !writer.files[static_cast<std::size_t>(writer.at)].present);
        return writer.at >= 0;
    }

    // Reads the block before what was read of the writer. Within a limit, a block holds only whole lines within it.
    Step readBlock(Writer& writer, std::uint64_t limit) {
        const auto more = [&writer] { return nextFile(writer) ? Step::More : Step::Done; };
        const auto index = static_cast<std::size_t>(writer.at);
        File& file = writer.files[index];
        FileReport& report = writer.reports[index];
        Descriptor fd = openBeneath(m_folder, fileName(writer.uid, writer.at).c_str(), O_RDONLY);
        struct stat st {};
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
            report.readError = errno;
            return more();
        }
        if (st.st_dev != file.device || st.st_ino != file.inode) {
            report.readError = ESTALE;
            return more();
        }
        if (!file.started) {
            // Whatever an account makes of its file (a sparse file of terabytes), a query reads the bound at most.
            file.started = true;
            const std::uint64_t first = file.size > m_fileBound ? file.size - m_fileBound : 0;
            file.cut = first > 0;
            file.begin = lineStartFrom(fd.get(), first, file.size);
            file.end = file.size;
            m_read += file.begin - first;
        }
        if (file.end <= file.begin) {
            report.olderPassedOver = file.cut;
            return more();
        }
        const std::uint64_t left = file.end - file.begin;
        std::uint64_t start = file.begin;
        if (limit == unlimited) {
            if (left > file.block) {
                start = lineStartBefore(fd.get(), file.end - file.block, file.begin, m_read);
            }
        } else {
            for (const std::uint64_t reach : {std::min(file.block, limit), limit}) {
                start = left > reach ? lineStartAfter(fd.get(), file.end - reach, file.end, m_read) : file.begin;
                if (start < file.end || reach == limit) {
                    break;
                }
            }
            if (start == file.end) {
                return Step::OverLimit;
            }
        }
        file.block = std::min(file.block * 4, blockSize);
        if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) {
            report.readError = errno;
            return more();
        }
        m_read += file.end - start;
        LineReader reader(fd.release(), file.end - start);
        std::optional<std::chrono::system_clock::time_point> first; // of any record: how far back the block reaches
        std::optional<std::chrono::system_clock::time_point> last;  // of the provider's last record with a time
        std::vector<std::size_t> head;                              // the provider's records before its first time
        const std::uint64_t base = (static_cast<std::uint64_t>(index) << 62) + start;
        for (std::uint64_t ordinal = 0;; ++ordinal) {
            std::string_view xml;
            const auto result = reader.next(xml);
            if (result == LineReader::Result::End) {
                break;
            }
            if (result == LineReader::Result::Failed) {
                report.readError = errno != 0 ? errno : EIO;
                return Step::Done;
            }
            if (result == LineReader::Result::TooLong) {
                ++report.tooLong;
                continue;
            }
            const Line line = classify(xml, m_provider);
            switch (line.kind) {
            case Line::Kind::Unparsable:
                ++report.unparsable;
                continue;
            case Line::Kind::UnreadableTime:
                ++report.unreadableTime;
                continue;
            case Line::Kind::Blank:
                continue;
            case Line::Kind::Other:
                if (!first) {
                    if (const auto timeText = attribute(xml, "<TimeCreated", "SystemTime=\"")) {
                        if (const auto time = parseSystemTime(*timeText)) {
                            first = std::min(*time, file.changed);
                        }
                    }
                }
                continue;
            case Line::Kind::Record:
                break;
            }
            if (line.time) {
                const auto time = std::min(*line.time, file.changed);
                first = first.value_or(time);
                last = time;
            }
            // A record without a time takes the time of the provider's record before it in its writer's files.
            if (last && *last < m_since) {
                continue;
            }
            if (!last) {
                head.push_back(m_kept.size());
            }
            m_kept.push_back({last.value_or(std::chrono::system_clock::time_point{}), base + ordinal, m_bytes.size(),
                              writer.uid, static_cast<std::uint32_t>(xml.size())});
            m_bytes.insert(m_bytes.end(), xml.begin(), xml.end());
            m_held += xml.size() + sizeof(Kept);
        }
        // The records at the head of the blocks read before take this block's last time.
        if (last) {
            for (const std::size_t at : writer.pending) {
                m_kept[at].time = *last;
            }
            writer.pending = std::move(head);
        } else {
            writer.pending.insert(writer.pending.end(), head.begin(), head.end());
        }
        writer.frontier = first.value_or(m_since);
        file.end = start;
        if (file.end <= file.begin) {
            report.olderPassedOver = file.cut;
            return more();
        }
        return Step::More;
    }

    int m_folder;
    std::filesystem::path m_folderPath;
    std::string_view m_provider;
    std::chrono::system_clock::time_point m_since;
    std::uint64_t m_fileBound;
    std::uint64_t m_budget;
    std::uint64_t m_read = 0; // bytes read of the writers' files
    std::uint64_t m_held = 0; // bytes held of their records, with what orders them
    std::uint64_t m_leftOut = 0;
    std::vector<Writer> m_writers;
    std::vector<Kept> m_kept;
    std::vector<char> m_bytes;
};

} // namespace

std::optional<std::chrono::system_clock::time_point> parseSystemTime(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS[.fraction]Z
    if (text.size() < 20 || text.back() != 'Z' || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const auto number = [&](size_t at, size_t count) -> std::optional<int> {
        int value = 0;
        for (size_t i = at; i < at + count; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
                return std::nullopt;
            }
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2),
               minute = number(14, 2), second = number(17, 2);
    if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 || *day < 1 || *day > 31 ||
        *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    long long nanos = 0;
    const auto rest = text.substr(19, text.size() - 20);
    if (!rest.empty()) {
        if (rest[0] != '.' || rest.size() < 2 || rest.size() > 10) {
            return std::nullopt;
        }
        long long scale = 100000000;
        for (char c : rest.substr(1)) {
            if (!std::isdigit(static_cast<unsigned char>(c))) {
                return std::nullopt;
            }
            nanos += (c - '0') * scale;
            scale /= 10;
        }
    }
    // Days since 1970-01-01 of the civil date, without the C library's time-zone machinery.
    const int y = *year - (*month <= 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = static_cast<unsigned>((153 * (*month + (*month > 2 ? -3 : 9)) + 2) / 5 + *day - 1);
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days = static_cast<long long>(era) * 146097 + static_cast<long long>(doe) - 719468;
    const long long seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second;
    // The clock counts nanoseconds in 64 bits (years 1677 to 2262): a time beyond that has no time point, and
    // converting it would overflow.
    constexpr long long limit =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count() - 1;
    if (seconds < -limit || seconds > limit) {
        return std::nullopt;
    }
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
}

std::uint64_t maxReadSize(std::string_view channel) {
    return maxChannelSize(channel) / 2 + maxRecordSize;
}

std::uint64_t maxWritersReadSize(std::string_view channel) {
    return 2 * maxReadSize(channel);
}

bool query(std::string_view channel, std::string_view provider, std::chrono::system_clock::time_point sinceUtc,
           const std::function<void(std::string_view xml)>& onRecord,
           const std::function<void(std::string_view reason)>& onSkipped) {
    const std::uint64_t bound = maxReadSize(channel);
    Reports reports(bound);
    bool failed = false;
    // Root's channel. The current file is opened first: when root rotates in between, the previous file is the one
    // just read as current, and is not read twice.
    Source root;
    {
        const auto current = channelFile(channel).string();
        const auto previous = previousFile(current).string();
        const auto open = [](const std::string& path) {
            return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        };
        struct stat now {};
        struct stat before {};
        FileReport currentReport;
        FileReport previousReport;
        auto reader = openSource(open(current), failed, now, bound, currentReport);
        if (auto earlier = openSource(open(previous), failed, before, bound, previousReport)) {
            if (!reader || !sameFile(before, now)) {
                root.readers.push_back(std::move(earlier));
                root.paths.push_back(previous);
                root.reports.push_back(previousReport);
            }
        }
        if (reader) {
            root.readers.push_back(std::move(reader));
            root.paths.push_back(current);
            root.reports.push_back(currentReport);
        }
        root.done = root.readers.empty();
    }
    if (failed) {
        return false;
    }
    // The files of non-root writers in root's folder, each taken only from the owner its name gives. The folder is
    // only listed: every file is opened beneath it.
    const auto folderPath = writerFolder(channel);
    const Descriptor folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    WriterRecords writers(folder.get(), folderPath, provider, sinceUtc, bound, maxWritersReadSize(channel));
    if (folder.valid() && ::fstat(folder.get(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 0) {
        writers.list(reports);
        writers.read(reports);
    }
    // Root's records and the writers' merged by time; on a tie root's first.
    bool read = advance(root, provider);
    const auto& kept = writers.kept();
    std::size_t next = 0;
    while (read) {
        const bool fromRoot = root.ready && (next == kept.size() || root.time <= kept[next].time);
        if (fromRoot) {
            if (root.time >= sinceUtc) {
                onRecord(root.line);
            }
            read = advance(root, provider);
        } else if (next < kept.size()) {
            if (kept[next].time >= sinceUtc) {
                onRecord(writers.bytes(kept[next]));
            }
            ++next;
        } else {
            break;
        }
    }
    for (std::size_t i = 0; i < root.readers.size(); ++i) {
        reports.add(root.paths[i], root.reports[i], false);
    }
    reports.say(onSkipped);
    return read;
}

} // namespace platform::eventlog
