#pragma once

#include <QJsonObject>
#include <QString>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Text helpers shared by both programs. std::string holds 8-bit text in the local code page (UTF-8); Qt strings
// are converted at the edges. None keeps state, so all may be called from any thread.
namespace StringHelper {

// Without leading and trailing white space (blank, tab, line feed, vertical tab, form feed, carriage return).
std::string trimmed(std::string_view text);

// The non-empty pieces between occurrences of the delimiter. Throws tavro::Exception for an empty delimiter.
std::vector<std::string> split(std::string_view text, std::string_view delimiter);

// -1, 0 or 1, comparing byte by byte after lowering ASCII letters; a prefix is the lesser.
int caseInsensitiveCompare(std::string_view a, std::string_view b);

// Compares the first four dot-separated numbers; a missing or non-numeric piece counts as 0.
std::strong_ordering compareVersions(const std::string& a, const std::string& b);

// True for a strict IPv4 (dotted decimal) or IPv6 address literal.
bool isValidIP(std::string_view text);

// True for a lower-case host name whose last label ends in letters (one trailing dot allowed).
bool isValidFQDN(std::string_view text);

// The dotted IPv4 text as an address in network byte order. Throws tavro::Exception when the text is not one.
uint32_t strToIPv4(std::string_view text);

// The dotted text of an IPv4 address in network byte order. Throws tavro::Exception on failure.
std::string ipToStr(uint32_t address);

// The dotted network mask of a prefix length. Throws std::runtime_error above 32.
std::string prefixToStr(unsigned prefixLength);

// Splits "login@domain" at the last at sign.
struct LoginDomainSplitter {
    // (login, domain); both empty when the text holds no at sign.
    static std::pair<std::string, std::string> split(std::string_view text);
};

// The text in the local 8-bit code page.
std::string fromQString(const QString& text);

// The text when it has at most maxBytes bytes; else its first maxBytes bytes or fewer (never half a UTF-8
// character) followed by "...". For echoing what a peer sent without giving its whole length back.
std::string shortened(std::string_view text, std::size_t maxBytes);

// Gateway texts shown or logged are cut to this many bytes.
inline constexpr std::size_t maxGatewayText = 1024;

// An outside text (a gateway's, a client's) as it may be shown or logged: cut on a character boundary, with a
// marker that tells its whole length, so that a hostile peer's 10 MB text never becomes a 10 MB failure text or
// log line. The marker fits in the limit, so a text cut once passes unchanged the next time.
std::string bounded(std::string_view text, std::size_t limit = maxGatewayText);
// The same from the text's start alone (`head`: its first `limit` bytes or more, or all of it) and its whole
// length in bytes, so that only the start of a long text need ever be converted. A name of its own: as an overload
// of bounded, a call bounded(someString, 4096) took 4096 for the whole length.
std::string boundedHead(std::string head, std::size_t total, std::size_t limit = maxGatewayText);

// The object as compact JSON in which each listed top-level member's value is replaced by as many "*" as its
// text has UTF-16 code units (a value that is not a string becomes the empty string), and every PEM private-key
// block is masked wherever it sits (maskPrivateKeys). For log lines only.
std::string getObfuscatedMessage(QJsonObject object, const std::vector<std::string>& keys);

// The text with the body of every PEM private-key block replaced by "*****": a block starts at a line
// "-----BEGIN <label>-----" whose label holds "PRIVATE KEY" and ends at its "-----END <label>-----", or at the
// end of the text when that is missing (a cut or broken text). The armour lines stay, so a reader sees that a key
// was there. Works on raw and on JSON-escaped text alike. For every text that goes to a log.
std::string maskPrivateKeys(std::string_view text);
// Whether maskPrivateKeys would change the text.
bool holdsPrivateKey(std::string_view text);

} // namespace StringHelper
