#include "X509cert/CertificateHelpers.h"

#include "Exception.h"

#include <algorithm>
#include <exception>

namespace CertificateHelpers {

namespace {

// Characters that stand for themselves only behind a backslash. "+" is among them: it would otherwise start a
// second attribute of the RDN, which this codec refuses, and OpenSSL escapes it in its own output.
constexpr std::string_view specialCharacters = ",\"\\<>; =#+";

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
    if (isDigit(c)) {
        return c - '0';
    }
    return (c >= 'a' ? c - 'a' : c - 'A') + 10;
}

bool isSpecial(char c) {
    return specialCharacters.find(c) != std::string_view::npos;
}

// The C library's white space, independent of the process locale.
bool isWhiteSpace(char c) {
    return std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos;
}

bool isCommonName(std::string_view type) {
    return type.size() == 2 && (type[0] == 'C' || type[0] == 'c') && (type[1] == 'N' || type[1] == 'n');
}

// Resolves the escapes of text[begin, end); positions in messages are offsets into the whole text.
std::string unescapeValue(const std::string& text, size_t begin, size_t end) {
    std::string value;
    value.reserve(end - begin);
    size_t i = begin;
    while (i < end) {
        const char c = text[i];
        if (c == '+') {
            throw tavro::Exception("Multivalued RDNs are not supported");
        }
        if (c != '\\') {
            value += c;
            ++i;
            continue;
        }
        if (i + 2 < end && isHex(text[i + 1]) && isHex(text[i + 2])) {
            value += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 3;
        } else if (isSpecial(text[i + 1])) {
            value += text[i + 1];
            i += 2;
        } else {
            throw tavro::Exception("Invalid escape sequence '\\{}' at position {}", text[i + 1], i);
        }
    }
    return value;
}

// The end of the raw value that starts at pos: the first "," or ";" not covered by an escape, or the end.
size_t findValueEnd(const std::string& text, size_t pos) {
    while (pos < text.size() && text[pos] != ',' && text[pos] != ';') {
        if (text[pos] != '\\') {
            ++pos;
        } else if (pos + 1 >= text.size()) {
            throw tavro::Exception("Trailing backslash at end of DN");
        } else if (pos + 2 < text.size() && isHex(text[pos + 1]) && isHex(text[pos + 2])) {
            pos += 3;
        } else {
            pos += 2;
        }
    }
    return pos;
}

DnList parseText(const std::string& text) {
    if (text.empty()) {
        throw tavro::Exception("Empty DN is not allowed");
    }
    DnList result;
    bool cnSeen = false;
    size_t start = 0;
    for (;;) {
        const size_t equals = text.find('=', start);
        if (equals == std::string::npos) {
            throw tavro::Exception("Missing '=' after attribute type at position {}", start);
        }
        std::string type = text.substr(start, equals - start);
        if (!isValidAttributeType(type)) {
            throw tavro::Exception("Invalid attribute type '{}' at position {}", type, start);
        }
        cnSeen = cnSeen || isCommonName(type);
        const size_t valueEnd = findValueEnd(text, equals + 1);
        result.emplace_back(std::move(type), unescapeValue(text, equals + 1, valueEnd));
        if (valueEnd >= text.size()) {
            break;
        }
        size_t next = valueEnd + 1;
        while (next < text.size() && text[next] == ' ') {
            ++next;
        }
        if (next >= text.size()) {
            break;
        }
        start = next;
    }
    if (!cnSeen) {
        throw tavro::Exception("CN is missing");
    }
    return result;
}

std::string escapeValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    const size_t n = value.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = value[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) {
            out += fmt::format("\\{:02X}", byte);
        } else if (c == ' ') {
            const bool leading =
                std::all_of(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(i), isWhiteSpace);
            const bool trailing =
                std::all_of(value.begin() + static_cast<std::ptrdiff_t>(i) + 1, value.end(), isWhiteSpace);
            out += leading || trailing ? "\\ " : " ";
        } else if (c == '#') {
            out += i == 0 ? "\\#" : "#";
        } else if (isSpecial(c)) {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

bool isValidAttributeType(std::string_view type) {
    if (type.empty()) {
        return false;
    }
    if (isDigit(type.front())) {
        return std::all_of(type.begin(), type.end(), [](char c) { return isDigit(c) || c == '.'; });
    }
    bool hasLetterOrDigit = false;
    for (const char c : type) {
        if (isLetter(c) || isDigit(c)) {
            hasLetterOrDigit = true;
        } else if (c != '-') {
            return false;
        }
    }
    return hasLetterOrDigit;
}

DnList parseDN(const std::string& dn) {
    try {
        return parseText(dn);
    } catch (const std::exception& e) {
        throw tavro::Exception("Failed to parse DN '{}': {}", dn, e.what());
    }
}

std::string serializeDN(const DnList& dn) {
    if (dn.empty()) {
        throw tavro::Exception("Empty data set");
    }
    std::string out;
    for (const auto& [type, value] : dn) {
        if (!isValidAttributeType(type)) {
            throw tavro::Exception("Invalid attribute type '{}'", type);
        }
        if (!out.empty()) {
            out += ',';
        }
        out += type;
        out += '=';
        out += escapeValue(value);
    }
    return out;
}

} // namespace CertificateHelpers
