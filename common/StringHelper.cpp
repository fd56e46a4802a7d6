#include "StringHelper.h"

#include "Exception.h"
#include "platform/InetAddress.h"

#include <QJsonDocument>
#include <QtEndian>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fmt/format.h>
#include <stdexcept>

namespace StringHelper {

namespace {

// The C runtime's white space in the "C" locale, fixed so that the process locale cannot change it.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A missing piece, one that does not start with a number, or one whose number does not fit an int reads 0;
// what follows the digits is ignored ("3beta" reads 3).
int versionNumber(const std::vector<std::string>& pieces, std::size_t index) {
    if (index >= pieces.size()) {
        return 0;
    }
    const std::string piece = trimmed(pieces[index]);
    const char* begin = piece.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value > INT_MAX || value < INT_MIN) {
        return 0;
    }
    return static_cast<int>(value);
}

// Longer names cannot be host names, and the regular-expression engine recurses per character: a very long
// input would overflow the stack.
constexpr std::size_t maxHostNameLength = 253;
constexpr std::size_t maxHostNameLengthWithDot = 255;

// The host-name rule, read label by label in one pass: lower-case letters, digits and hyphens, labels separated
// by single dots, one trailing dot allowed. Every label ends in a run of letters and digits that is preceded by
// nothing or by at least two characters beginning and ending with a letter or digit. (A backtracking regular
// expression of this rule takes exponential time on a long label followed by a refused tail.)
bool isHostLetter(char c) {
    return c >= 'a' && c <= 'z';
}

bool isHostLetterOrDigit(char c) {
    return isHostLetter(c) || (c >= '0' && c <= '9');
}

// A label before a dot: a hyphen must be followed by at least two more letters or digits.
bool isInnerHostLabel(std::string_view label) {
    if (label.empty() || !isHostLetterOrDigit(label.front())) {
        return false;
    }
    const auto hyphen = label.rfind('-');
    return hyphen == std::string_view::npos || label.size() - hyphen > 2;
}

// The last label ends in letters, or is an internationalised label "xn--" followed by letters and digits.
bool isLastHostLabel(std::string_view label) {
    const std::size_t size = label.size();
    if (size == 0 || !isHostLetterOrDigit(label.front())) {
        return false;
    }
    if (std::all_of(label.begin(), label.end(), isHostLetter)) {
        return true;
    }
    if (size >= 3 && isHostLetter(label[size - 1]) && isHostLetterOrDigit(label[size - 2])) {
        return true;
    }
    const auto hyphen = label.rfind('-');
    if (hyphen == std::string_view::npos || hyphen < 3 || hyphen + 1 == size) {
        return false;
    }
    const std::size_t prefix = hyphen - 3;
    if (label.substr(prefix, 4) != "xn--") {
        return false;
    }
    return prefix == 0 || (prefix >= 2 && isHostLetterOrDigit(label[prefix - 1]));
}

} // namespace

std::string trimmed(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isSpace(text[begin])) {
        ++begin;
    }
    while (end > begin && isSpace(text[end - 1])) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> split(std::string_view text, std::string_view delimiter) {
    if (delimiter.empty()) {
        throw tavro::Exception("Failed to split text: the delimiter is empty");
    }
    std::vector<std::string_view> pieces;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t found = text.find(delimiter, position);
        const std::size_t end = found == std::string_view::npos ? text.size() : found;
        if (end > position) {
            pieces.push_back(text.substr(position, end - position));
        }
        if (found == std::string_view::npos) {
            break;
        }
        position = found + delimiter.size();
    }
    std::vector<std::string> result;
    result.reserve(pieces.size());
    for (const auto piece : pieces) {
        result.emplace_back(piece);
    }
    return result;
}

int caseInsensitiveCompare(std::string_view a, std::string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto la = static_cast<signed char>(lowerAscii(a[i]));
        const auto lb = static_cast<signed char>(lowerAscii(b[i]));
        if (la != lb) {
            return la > lb ? 1 : -1;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() > b.size() ? 1 : -1;
}

std::strong_ordering compareVersions(const std::string& a, const std::string& b) {
    const auto piecesA = split(a, ".");
    const auto piecesB = split(b, ".");
    for (std::size_t i = 0; i < 4; ++i) {
        const int numberA = versionNumber(piecesA, i);
        const int numberB = versionNumber(piecesB, i);
        if (numberA != numberB) {
            return numberA <=> numberB;
        }
    }
    return std::strong_ordering::equal;
}

bool isValidIP(std::string_view text) {
    return platform::parseIPv4(text) || platform::parseIPv6(text);
}

bool isValidFQDN(std::string_view text) {
    const std::size_t limit = !text.empty() && text.back() == '.' ? maxHostNameLengthWithDot : maxHostNameLength;
    if (text.size() > limit) {
        return false;
    }
    if (!std::all_of(text.begin(), text.end(), [](char c) { return isHostLetterOrDigit(c) || c == '-' || c == '.'; })) {
        return false;
    }
    if (!text.empty() && text.back() == '.') {
        text.remove_suffix(1);
    }
    for (;;) {
        const auto dot = text.find('.');
        if (dot == std::string_view::npos) {
            return isLastHostLabel(text);
        }
        if (!isInnerHostLabel(text.substr(0, dot))) {
            return false;
        }
        text.remove_prefix(dot + 1);
    }
}

uint32_t strToIPv4(std::string_view text) {
    const auto address = platform::parseIPv4(text);
    if (!address) {
        // The text often comes from a peer: the failure shows only its start.
        throw tavro::Exception("Failed to convert string {} to ip. {}", bounded(text), WindowsErrorCode());
    }
    return *address;
}

std::string ipToStr(uint32_t address) {
    auto text = platform::formatIPv4(address);
    if (!text) {
        throw tavro::Exception("inet_ntop. {}", WindowsErrorCode());
    }
    return std::move(*text);
}

std::string prefixToStr(unsigned prefixLength) {
    if (prefixLength > 32) {
        throw std::runtime_error("prefix length > 32");
    }
    if (prefixLength == 0) {
        return "0.0.0.0";
    }
    if (prefixLength == 32) {
        return "255.255.255.255";
    }
    return ipToStr(qToBigEndian(UINT32_MAX << (32 - prefixLength)));
}

std::pair<std::string, std::string> LoginDomainSplitter::split(std::string_view text) {
    const std::size_t at = text.rfind('@');
    if (at == std::string_view::npos) {
        return {};
    }
    return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

std::string fromQString(const QString& text) {
    return text.toLocal8Bit().toStdString();
}

std::string shortened(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return std::string(text);
    }
    std::size_t cut = maxBytes;
    // Back to the first byte of a character: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(text.substr(0, cut)).append("...");
}

std::string boundedHead(std::string head, std::size_t total, std::size_t limit) {
    constexpr std::size_t markerRoom = 48;
    if (total <= limit) {
        return head;
    }
    std::size_t cut = std::min(limit - markerRoom, head.size());
    while (cut > 0 && (static_cast<unsigned char>(head[cut]) & 0xC0U) == 0x80U) {
        --cut;
    }
    head.resize(cut);
    return head + fmt::format("… [cut, {} bytes in all]", total);
}

std::string bounded(std::string_view text, std::size_t limit) {
    return boundedHead(std::string(text.substr(0, limit)), text.size(), limit);
}

std::string getObfuscatedMessage(QJsonObject object, const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        const QString name = QString::fromLocal8Bit(key.data(), static_cast<qsizetype>(key.size()));
        const auto member = object.find(name);
        if (member == object.end()) {
            continue;
        }
        const QJsonValue value = member.value();
        const qsizetype length = value.isString() ? value.toString().size() : 0;
        member.value() = QString(length, QLatin1Char('*'));
    }
    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return maskPrivateKeys(fromQString(QString::fromUtf8(json)));
}

namespace {

constexpr std::string_view pemBegin = "-----BEGIN ";
constexpr std::string_view pemEnd = "-----END ";
constexpr std::string_view pemDashes = "-----";
constexpr std::string_view privateKeyLabel = "PRIVATE KEY";
constexpr std::string_view maskedBody = "*****";
// Labels are short ("ENCRYPTED PRIVATE KEY" is the longest in use); a longer run is no armour line.
constexpr std::size_t maxLabelLength = 64;

struct KeyBlock {
    std::size_t headerEnd = std::string_view::npos; // just past the BEGIN line's dashes
    std::string_view label;
};

// The next private-key block's header at or after `from`.
KeyBlock nextKeyBlock(std::string_view text, std::size_t from) {
    for (std::size_t begin = text.find(pemBegin, from); begin != std::string_view::npos;
         begin = text.find(pemBegin, begin + 1)) {
        const std::size_t labelStart = begin + pemBegin.size();
        const std::size_t labelEnd = text.find(pemDashes, labelStart);
        if (labelEnd == std::string_view::npos) {
            break;
        }
        const std::string_view label = text.substr(labelStart, labelEnd - labelStart);
        if (label.size() <= maxLabelLength && label.find(privateKeyLabel) != std::string_view::npos) {
            return {labelEnd + pemDashes.size(), label};
        }
    }
    return {};
}

} // namespace

std::string maskPrivateKeys(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    for (KeyBlock block = nextKeyBlock(text, 0); block.headerEnd != std::string_view::npos;
         block = nextKeyBlock(text, pos)) {
        out.append(text.substr(pos, block.headerEnd - pos)).append(maskedBody);
        std::string endLine = std::string(pemEnd).append(block.label).append(pemDashes);
        const std::size_t end = text.find(endLine, block.headerEnd);
        if (end == std::string_view::npos) {
            return out; // no end: everything after the header may be key material
        }
        out.append(endLine);
        pos = end + endLine.size();
    }
    out.append(text.substr(pos));
    return out;
}

bool holdsPrivateKey(std::string_view text) {
    return nextKeyBlock(text, 0).headerEnd != std::string_view::npos;
}

} // namespace StringHelper
