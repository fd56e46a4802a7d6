#include "StringHelper.h"
#include "Exception.h"

#include <QJsonDocument>
#include <QtEndian>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace std::string_literals;

TEST(StringHelper, Trimmed) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" \t two words\r\n", "two words"},
        {"inner \t space", "inner \t space"},
        {"   \t\n", ""},
        {"", ""},
        {"\v\fx\r", "x"},
        {"\0a\0"s, "\0a\0"s}, // a zero byte is not white space
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(StringHelper::trimmed(input), expected) << '"' << input << '"';
    }
}

TEST(StringHelper, Split) {
    struct Case {
        std::string text;
        std::string delimiter;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases = {
        {"..a..b..", ".", {"a", "b"}},
        {"Env::NAME", "Env::", {"NAME"}},
        {"", ".", {}},
        {"abc", ",", {"abc"}},
        {"a", "abc", {"a"}},
        {"aaaa", "aa", {}}, // occurrences do not overlap
        {"aaaaa", "aa", {"a"}},
        {"1.2.3", ".", {"1", "2", "3"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringHelper::split(c.text, c.delimiter), c.pieces) << c.text << " / " << c.delimiter;
    }
    EXPECT_THROW(StringHelper::split("a.b", ""), tavro::Exception);
}

TEST(StringHelper, CaseInsensitiveCompare) {
    struct Case {
        std::string a;
        std::string b;
        int result;
    };
    const std::vector<Case> cases = {
        {"TRUE", "true", 0}, {"true", "trueish", -1}, {"trueish", "true", 1}, {"", "", 0}, {"a", "B", -1},
        {"b", "A", 1},       {"", "a", -1},           {"\xe9", "a", -1}, // bytes compare as signed values
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringHelper::caseInsensitiveCompare(c.a, c.b), c.result) << c.a << " vs " << c.b;
    }
}

TEST(StringHelper, CompareVersions) {
    struct Case {
        std::string a;
        std::string b;
        std::strong_ordering result;
    };
    const std::vector<Case> cases = {
        {"", "0.0.0.0", std::strong_ordering::equal},
        {"1.x.3", "1.0.3", std::strong_ordering::equal},
        {" 1 . 2 ", "1.2", std::strong_ordering::equal},
        {"1.2", "1.2.0.0", std::strong_ordering::equal},
        {"1.2", "1.3", std::strong_ordering::less},
        {"1.2", "1.1.9", std::strong_ordering::greater},
        {"1.2.3.4.5", "1.2.3.4.9", std::strong_ordering::equal},
        {"10.0", "9.9", std::strong_ordering::greater},
        {"1..2", "1.2", std::strong_ordering::equal},
        {"3beta", "3", std::strong_ordering::equal},
        {"99999999999", "0", std::strong_ordering::equal}, // does not fit an int
        {"-1", "0", std::strong_ordering::less},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(StringHelper::compareVersions(c.a, c.b) == c.result) << c.a << " vs " << c.b;
    }
}

TEST(StringHelper, IsValidIP) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"127.0.0.1", true},
        {"0.0.0.0", true},
        {"::1", true},
        {"fe80::1", true},
        {"2001:db8::ff00:42:8329", true},
        {"010.0.0.1", false},
        {"127.1", false},
        {"256.0.0.1", false},
        {"1.2.3.4 ", false},
        {"", false},
        {"example.com", false},
        {"1.2.3.4\0junk"s, false},
        {"::1\0"s, false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(StringHelper::isValidIP(text), valid) << text;
    }
}

TEST(StringHelper, IsValidFQDN) {
    std::string longest;
    while (longest.size() < 250) {
        longest += "abcdefghi.";
    }
    longest += "abc"; // 253 characters
    const std::vector<std::pair<std::string, bool>> cases = {
        {"example.com", true},
        {"Example.com", false},
        {"my-host.example.com", true},
        {"a-bc.com", true},
        {"a-b.com", false}, // a hyphen needs two more characters in its label
        {"localhost", true},
        {"com.", true},
        {"com..", false},
        {"a..b", false},
        {".com", false},
        {"1.2.3.4", false},
        {"host.1a", false},
        {"host.12a", true},
        {"xn--80ak6aa92e.com", true},
        {"host.xn--p1ai", true},
        {"host_name.com", false},
        {"", false},
        {longest, true},
        {longest + "d", false},
        {longest + "d.", true},
        {std::string(100 * 1024, 'a'), false},
        {"example.com\0"s, false},
        // Long labels before a refused tail: a backtracking matcher never returns from these.
        {std::string(29, 'a') + ".COM", false},
        {std::string(63, 'a') + ".COM", false},
        {std::string(63, 'a') + "-", false},
        {std::string(63, 'a') + "-b.c_m", false},
        {std::string(63, 'a') + ".com", true},
        {"a--bc.com", true},
        {"ab-c.com", false},
        {"-ab.com", false},
        {"host.ab-1c", true},
        {"host.ab-c", false},
        {"host.a-xn--p1ai", true},
        {"host.ab-xn--p1ai", true},
        {"host.xn--", false},
        {"host.x1", false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(StringHelper::isValidFQDN(text), valid) << text.substr(0, 80) << " (" << text.size() << ")";
    }
}

TEST(StringHelper, IPv4TextAndMasks) {
    EXPECT_EQ(qFromBigEndian(StringHelper::strToIPv4("1.2.3.4")), 0x01020304u);
    EXPECT_EQ(StringHelper::ipToStr(StringHelper::strToIPv4("192.168.10.254")), "192.168.10.254");
    try {
        StringHelper::strToIPv4("1.2.3");
        FAIL() << "no exception";
    } catch (const tavro::Exception& e) {
        EXPECT_STREQ(e.what(), "Failed to convert string 1.2.3 to ip. Win Error = 87: The parameter is incorrect.\r\n");
    }

    const std::vector<std::pair<unsigned, std::string>> masks = {
        {0, "0.0.0.0"}, {1, "128.0.0.0"}, {24, "255.255.255.0"}, {31, "255.255.255.254"}, {32, "255.255.255.255"},
    };
    for (const auto& [prefix, mask] : masks) {
        EXPECT_EQ(StringHelper::prefixToStr(prefix), mask) << prefix;
    }
    try {
        StringHelper::prefixToStr(33);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "prefix length > 32");
        EXPECT_EQ(dynamic_cast<const tavro::Exception*>(&e), nullptr);
    }
}

// A peer's address text that is not an address (a terminal user's, say) shows only its start in the failure.
TEST(StringHelper, AnAddressThatIsNoneIsCutInTheFailure) {
    const std::string text = "10.1.2.3/" + std::string(200 * 1024, 'z');
    try {
        StringHelper::strToIPv4(text);
        FAIL() << "no exception";
    } catch (const tavro::Exception& e) {
        const std::string what = e.what();
        EXPECT_TRUE(what.starts_with("Failed to convert string 10.1.2.3/zzzz")) << what.substr(0, 100);
        EXPECT_LE(what.size(), StringHelper::maxGatewayText + 100);
    }
}

TEST(StringHelper, LoginDomainSplitter) {
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases = {
        {"user@corp.example", {"user", "corp.example"}},
        {"@corp", {"", "corp"}},
        {"user@", {"user", ""}},
        {"user", {"", ""}},
        {"a@b@c", {"a@b", "c"}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(StringHelper::LoginDomainSplitter::split(text), expected) << text;
    }
}

TEST(StringHelper, FromQString) {
    EXPECT_EQ(StringHelper::fromQString(QString()), "");
    EXPECT_EQ(StringHelper::fromQString(QStringLiteral("Привет")), "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82");
}

TEST(StringHelper, GetObfuscatedMessage) {
    const auto object =
        QJsonDocument::fromJson(
            R"({"user":"u","password":"abc","pin":42,"token":"😀é","nested":{"password":"x"},"list":[1]})")
            .object();
    struct Case {
        std::vector<std::string> keys;
        std::string json;
    };
    const std::vector<Case> cases = {
        {{"password", "pin", "token", "absent"},
         R"({"list":[1],"nested":{"password":"x"},"password":"***","pin":"","token":"***","user":"u"})"},
        {{"list", "nested"}, R"({"list":"","nested":"","password":"abc","pin":42,"token":"😀é","user":"u"})"},
        {{}, R"({"list":[1],"nested":{"password":"x"},"password":"abc","pin":42,"token":"😀é","user":"u"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringHelper::getObfuscatedMessage(object, c.keys), c.json);
    }
    EXPECT_EQ(object.value("password").toString(), "abc");
}

TEST(StringHelper, MaskPrivateKeys) {
    const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIBcert\n-----END CERTIFICATE-----\n";
    const struct {
        std::string text;
        std::string masked;
    } cases[] = {
        // A bundle: the certificate stays, the key's body goes.
        {cert + "-----BEGIN PRIVATE KEY-----\nMIGHAgEA\nb64b64==\n-----END PRIVATE KEY-----\ntail",
         cert + "-----BEGIN PRIVATE KEY-----*****-----END PRIVATE KEY-----\ntail"},
        // Inside JSON, line feeds escaped; every kind of private key label.
        {R"({"cert":"-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\n","x":1})",
         R"({"cert":"-----BEGIN RSA PRIVATE KEY-----*****-----END RSA PRIVATE KEY-----\n","x":1})"},
        {"a -----BEGIN ENCRYPTED PRIVATE KEY-----\nMII\n-----END ENCRYPTED PRIVATE KEY----- b "
         "-----BEGIN EC PRIVATE KEY-----\nMHc\n-----END EC PRIVATE KEY----- c",
         "a -----BEGIN ENCRYPTED PRIVATE KEY-----*****-----END ENCRYPTED PRIVATE KEY----- b "
         "-----BEGIN EC PRIVATE KEY-----*****-----END EC PRIVATE KEY----- c"},
        // A cut or broken block: everything after its header may be key material.
        {"parse error in: -----BEGIN PRIVATE KEY-----\nMIGHAgEA\nb64",
         "parse error in: -----BEGIN PRIVATE KEY-----*****"},
        {"-----BEGIN PRIVATE KEY-----\nMIG\n-----END RSA PRIVATE KEY-----\nafter", "-----BEGIN PRIVATE KEY-----*****"},
        // Nothing secret: left as it is.
        {cert, cert},
        {"-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----",
         "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----"},
        {"cut in the header -----BEGIN PRIVATE KE", "cut in the header -----BEGIN PRIVATE KE"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringHelper::maskPrivateKeys(c.text), c.masked) << c.text;
        EXPECT_EQ(StringHelper::holdsPrivateKey(c.text), c.text != c.masked) << c.text;
    }
}

TEST(StringHelper, ObfuscatedMessageMasksAKeyInAnyMember) {
    const QString bundle = "-----BEGIN CERTIFICATE-----\nMIIBcert\n-----END CERTIFICATE-----\n"
                           "-----BEGIN PRIVATE KEY-----\nMIGHAgEA\n-----END PRIVATE KEY-----\n";
    const QJsonObject object{{"message_type", 41}, {"cert", bundle}, {"nested", QJsonObject{{"deep", bundle}}}};
    const std::string logged = StringHelper::getObfuscatedMessage(object, {"private_key"});
    EXPECT_EQ(logged.find("MIGHAgEA"), std::string::npos) << logged;
    EXPECT_NE(logged.find("MIIBcert"), std::string::npos) << logged;
    EXPECT_EQ(logged, R"({"cert":"-----BEGIN CERTIFICATE-----\nMIIBcert\n-----END CERTIFICATE-----\n)"
                      R"(-----BEGIN PRIVATE KEY-----*****-----END PRIVATE KEY-----\n","message_type":41,)"
                      R"("nested":{"deep":"-----BEGIN CERTIFICATE-----\nMIIBcert\n-----END CERTIFICATE-----\n)"
                      R"(-----BEGIN PRIVATE KEY-----*****-----END PRIVATE KEY-----\n"}})");
}

TEST(StringHelper, Shortened) {
    const struct {
        std::string text;
        std::size_t max;
        std::string expected;
    } cases[] = {
        {"short", 5, "short"},
        {"longer", 4, "long..."},
        {"", 0, ""},
        {"x", 0, "..."},
        // Never half a character: "é" is two bytes, "😀" four.
        {"a\xC3\xA9", 2, "a..."},
        {"\xF0\x9F\x98\x80!", 3, "..."},
        {"\xF0\x9F\x98\x80!", 4, "\xF0\x9F\x98\x80..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringHelper::shortened(c.text, c.max), c.expected) << c.text << " " << c.max;
    }
}

// A text and its limit, or a text's start, its whole length and the limit: the cut keeps a character whole and its
// mark tells the whole length, so that a log line shows how much was left out.
TEST(StringHelper, BoundedAndBoundedHead) {
    const std::string e = "\xC3\xA9"; // "é", two bytes
    std::string accents = "a";
    for (int i = 0; i < 1000; ++i) {
        accents += e;
    }
    const auto mark = [](std::size_t total) { return "… [cut, " + std::to_string(total) + " bytes in all]"; };
    const struct {
        std::string text;
        std::size_t limit;
        std::string expected;
    } texts[] = {
        // A std::string with a limit: the limit is the limit, whatever other form takes a number second.
        {std::string(3000, 'a'), 4096, std::string(3000, 'a')},
        {std::string(5000, 'a'), 4096, std::string(4096 - 48, 'a') + mark(5000)},
        {std::string(4096, 'a'), 4096, std::string(4096, 'a')},
        {std::string(1024, 'b'), StringHelper::maxGatewayText, std::string(1024, 'b')},
        {std::string(1025, 'b'), StringHelper::maxGatewayText, std::string(1024 - 48, 'b') + mark(1025)},
        // Byte 976 is the second byte of an "é": the cut moves back to the character's start.
        {accents, StringHelper::maxGatewayText, accents.substr(0, 975) + mark(2001)},
        {"", 100, ""},
    };
    for (const auto& c : texts) {
        const std::string cut = StringHelper::bounded(c.text, c.limit);
        EXPECT_EQ(cut, c.expected) << c.text.size() << " " << c.limit;
        EXPECT_LE(cut.size(), c.limit);
        // Cut once, the text passes unchanged the next time.
        EXPECT_EQ(StringHelper::bounded(cut, c.limit), cut);
    }
    EXPECT_EQ(StringHelper::bounded(std::string(2000, 'd')), std::string(976, 'd') + mark(2000));

    const struct {
        std::string head;
        std::size_t total;
        std::size_t limit;
        std::string expected;
    } heads[] = {
        {std::string(1024, 'h'), 1000000, StringHelper::maxGatewayText, std::string(976, 'h') + mark(1000000)},
        {std::string(5000, 'h'), 200000, 4096, std::string(4048, 'h') + mark(200000)},
        {std::string(1000, 'h'), 1000, StringHelper::maxGatewayText, std::string(1000, 'h')},
        {accents.substr(0, 1024), 2001, StringHelper::maxGatewayText, accents.substr(0, 975) + mark(2001)},
    };
    for (const auto& c : heads) {
        EXPECT_EQ(StringHelper::boundedHead(c.head, c.total, c.limit), c.expected) << c.total << " " << c.limit;
    }
}
