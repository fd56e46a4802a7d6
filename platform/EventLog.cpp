#include "platform/EventLog.h"

#include "platform/LastError.h"
#include "platform/StateDir.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::eventlog {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD"; // U+FFFD

// The length of the well-formed UTF-8 sequence at the start of the text (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), 0 when there is none.
std::size_t utf8SequenceLength(std::string_view text) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return continuation(1) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(1) || !continuation(2) || (lead == 0xE0 && byte(1) < 0xA0) ||
            (lead == 0xED && byte(1) > 0x9F)) {
            return 0;
        }
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3) || (lead == 0xF0 && byte(1) < 0x90) ||
            (lead == 0xF4 && byte(1) > 0x8F)) {
            return 0;
        }
        return 4;
    }
    return 0;
}

// Text as XML character data or attribute value on one line. Characters XML does not allow (control
// characters other than tab, U+FFFE, U+FFFF) and bytes that are not UTF-8 become U+FFFD, so that every record
// stays well-formed whatever a message holds.
std::string escapeXml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const char c = text.front();
        const std::size_t length = utf8SequenceLength(text);
        if (length == 0) {
            out += replacementCharacter;
            text.remove_prefix(1);
            continue;
        }
        if (length > 1) {
            const std::string_view sequence = text.substr(0, length);
            out += sequence == "\xEF\xBF\xBE" || sequence == "\xEF\xBF\xBF" ? replacementCharacter : sequence;
            text.remove_prefix(length);
            continue;
        }
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\n':
            out += "&#10;";
            break;
        case '\r':
            out += "&#13;";
            break;
        case '\t':
            out += c;
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += replacementCharacter;
            } else {
                out += c;
            }
        }
        text.remove_prefix(1);
    }
    return out;
}

std::string utcTimeNow() {
    const auto now = std::chrono::system_clock::now();
    const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
    const std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(nanos));
    return buf;
}

std::string computerName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

} // namespace

std::filesystem::path channelFile(std::string_view channel) {
    return stateDirectory() / "eventlog" / (std::string(channel) + ".log");
}

std::string renderXml(std::string_view channel, const Record& record, std::string_view systemTime, long processId,
                      long threadId, std::string_view computer) {
    std::string xml;
    xml.reserve(record.data.size() + 512);
    xml += "<Event xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\"><System><Provider Name=\"";
    xml += escapeXml(record.provider);
    xml += "\"/><EventID>" + std::to_string(record.eventId) + "</EventID><Level>" +
           std::to_string(static_cast<int>(record.level)) + "</Level><TimeCreated SystemTime=\"";
    xml += systemTime;
    xml += "\"/><Execution ProcessID=\"" + std::to_string(processId) + "\" ThreadID=\"" + std::to_string(threadId) +
           "\"/><Channel>";
    xml += escapeXml(channel);
    xml += "</Channel><Computer>";
    xml += escapeXml(computer);
    xml += "</Computer></System><EventData><Data>";
    xml += escapeXml(record.data);
    xml += "</Data></EventData></Event>";
    return xml;
}

bool write(std::string_view channel, const Record& record) {
    const auto file = channelFile(channel);
    std::string line = renderXml(channel, record, utcTimeNow(), static_cast<long>(::getpid()),
                                 static_cast<long>(::syscall(SYS_gettid)), computerName());
    line += '\n';
    constexpr int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    int fd = ::open(file.c_str(), flags, 0644);
    // The folder is made on first use only: a program that did not create it may not change its mode.
    if (fd < 0 && errno == ENOENT) {
        if (!ensureDirectory(file.parent_path(), 0755)) {
            return false;
        }
        fd = ::open(file.c_str(), flags, 0644);
    }
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    // One write on an O_APPEND descriptor keeps records of different processes whole.
    const ssize_t n = ::write(fd, line.data(), line.size());
    const int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(line.size())) {
        setLastErrorFromErrno(n < 0 ? err : ENOSPC);
        return false;
    }
    return true;
}

} // namespace platform::eventlog
