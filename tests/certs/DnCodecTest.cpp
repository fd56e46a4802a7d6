#include "X509cert/CertificateHelpers.h"

#include <gtest/gtest.h>
#include <random>

using CertificateHelpers::DnList;
using CertificateHelpers::parseDN;
using CertificateHelpers::serializeDN;

namespace {

std::string parseError(const std::string& dn) {
    try {
        parseDN(dn);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

struct ParseCase {
    std::string text;
    DnList pairs;         // expected when error is empty
    std::string error;    // inner message of "Failed to parse DN '{}': {}"
    std::string normal{}; // serializeDN of the result, when it differs from the text
};

TEST(DnCodec, ParseTable) {
    const std::vector<ParseCase> cases = {
        {"", {}, "Empty DN is not allowed"},
        {"cn=a;o=b", {{"cn", "a"}, {"o", "b"}}, "", "cn=a,o=b"},
        {"CN=a,   O=b", {{"CN", "a"}, {"O", "b"}}, "", "CN=a,O=b"},
        {"CN=a ,O=b", {{"CN", "a "}, {"O", "b"}}, "", "CN=a\\ ,O=b"},
        {" CN=a", {}, "Invalid attribute type ' CN' at position 0"},
        {"CN =a", {}, "Invalid attribute type 'CN ' at position 0"},
        {"CN=a,O_x=b", {}, "Invalid attribute type 'O_x' at position 5"},
        {"CN=a,1x=b", {}, "Invalid attribute type '1x' at position 5"},
        {"CN=a,-=b", {}, "Invalid attribute type '-' at position 5"},
        {"O=b", {}, "CN is missing"},
        {"2.5.4.3=a", {}, "CN is missing"},
        {"CN=a+O=b", {}, "Multivalued RDNs are not supported"},
        {"CN=a\\", {}, "Trailing backslash at end of DN"},
        {"CN=\\41\\62c", {{"CN", "Abc"}}, "", "CN=Abc"},
        {"CN=a\\4", {}, "Invalid escape sequence '\\4' at position 4"},
        {"CN=\\4g", {}, "Invalid escape sequence '\\4' at position 3"},
        {"CN=a\\q", {}, "Invalid escape sequence '\\q' at position 4"},
        {"CN=a,", {{"CN", "a"}}, "", "CN=a"},
        {"CN=", {{"CN", ""}}, ""},
        {"CN=a,b", {}, "Missing '=' after attribute type at position 5"},
        {"CN=a,CN=b,2.5.4.10=c,x-Y1=d", {{"CN", "a"}, {"CN", "b"}, {"2.5.4.10", "c"}, {"x-Y1", "d"}}, ""},
        {"CN=a\\+b", {{"CN", "a+b"}}, ""},
        {"CN=a\\,b\\;c\\\\d\\\"e", {{"CN", "a,b;c\\d\"e"}}, ""},
        {"CN=\\#a#=<>\"", {{"CN", "#a#=<>\""}}, "", "CN=\\#a#\\=\\<\\>\\\""},
        {"CN=x\\00y", {{"CN", std::string("x\0y", 3)}}, ""},
        {"CN=\\c3\\A9t\xC3\xA9", {{"CN", "\xC3\xA9t\xC3\xA9"}}, "", "CN=\\C3\\A9t\\C3\\A9"},
        {"CN=a\\2Cb,O=c\\3bd", {{"CN", "a,b"}, {"O", "c;d"}}, "", "CN=a\\,b,O=c\\;d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (!c.error.empty()) {
            EXPECT_EQ(parseError(c.text), "Failed to parse DN '" + c.text + "': " + c.error);
            continue;
        }
        const DnList pairs = parseDN(c.text);
        EXPECT_EQ(pairs, c.pairs);
        EXPECT_EQ(serializeDN(pairs), c.normal.empty() ? c.text : c.normal);
    }
}

TEST(DnCodec, SerializeEscapesValues) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  a b  ", "\\ \\ a b\\ \\ "},
        {"#a#", "\\#a#"},
        {"\xC3\xA9", "\\C3\\A9"},
        {"a+b", "a\\+b"},
        {",\"\\<>;=", "\\,\\\"\\\\\\<\\>\\;\\="},
        {"\t a", "\\09\\ a"},
        {"a \n", "a\\ \\0A"},
        {std::string("\0\x7F", 2), "\\00\\7F"},
        {"", ""},
    };
    for (const auto& [value, escaped] : cases) {
        EXPECT_EQ(serializeDN({{"CN", value}}), "CN=" + escaped) << value;
    }
}

TEST(DnCodec, SerializeRefusesEmptyListAndBadTypes) {
    const auto error = [](const DnList& list) {
        try {
            serializeDN(list);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(error({}), "Empty data set");
    EXPECT_EQ(error({{"CN", "a"}, {"a b", "c"}}), "Invalid attribute type 'a b'");
    EXPECT_EQ(error({{"", "c"}}), "Invalid attribute type ''");
    // No CN is needed to write a list.
    EXPECT_EQ(serializeDN({{"O", "x"}}), "O=x");
}

// Any list of valid types and arbitrary byte values survives serializing and parsing unchanged.
TEST(DnCodec, RoundTripOfRandomLists) {
    std::mt19937 random(20240611);
    const std::vector<std::string> types = {"CN", "cn", "O", "OU", "C", "L", "2.5.4.3", "1.2.840.113549.1.9.1", "x-a1"};
    const std::string interesting = std::string("+,;\\\"<>=# \t\0aZ9", 16) + "\xC3\xA9\xFF\x7F";
    const auto randomValue = [&]() {
        std::string value;
        const int length = std::uniform_int_distribution<int>(0, 12)(random);
        for (int i = 0; i < length; ++i) {
            if (random() % 2 == 0) {
                value += interesting[random() % interesting.size()];
            } else {
                value += static_cast<char>(random() % 256);
            }
        }
        return value;
    };
    for (int round = 0; round < 3000; ++round) {
        DnList list;
        const int count = std::uniform_int_distribution<int>(1, 5)(random);
        for (int i = 0; i < count; ++i) {
            list.emplace_back(types[random() % types.size()], randomValue());
        }
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(random() % (list.size() + 1)),
                    DnList::value_type{"CN", randomValue()});
        const std::string text = serializeDN(list);
        ASSERT_EQ(parseDN(text), list) << text;
        ASSERT_EQ(serializeDN(parseDN(text)), text);
    }
}

} // namespace
