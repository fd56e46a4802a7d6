/*
 * Tests DNSConfig, which writes a tunnel interface's name server and search suffix as registry
 * values under a key named by the adapter's GUID. The first test runs every mix of empty and
 * non-empty values and checks that only non-empty ones become values. The second feeds values past
 * the hive's read bound and expects the tunnel's failure text, a hive file left byte for byte as
 * it was, a second process still able to read it, and log lines cut to a cap. It then checks that
 * a new DNSConfig can still write.
 */
#include "Exception.h"
#include "NetTestSupport.h"
#include "StateDirFixture.h"
#include "StateSeed.h"
#include "Wireguard/Windows/DNSConfig_Windows.h"
#include "platform/Registry.h"

#include <QProcess>
#include <QSettings>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace tunneltest;

namespace {

// The fixture adds nothing; the hive file the second test compares lives under the base fixture's
// stateDir().
class DnsConfigTest : public tavro::test::StateDirFixture {};

TEST_F(DnsConfigTest, WritesOnlyTheValuesItIsGiven) {
    struct Case {
        const char* dns;
        const char* suffix;
    };
    // The four cases set each value or leave it empty, independently; an empty string stands for a
    // value not given.
    const Case cases[] = {{"10.9.0.1", "corp.example"}, {"10.9.0.1", ""}, {"", "corp.example"}, {"", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dns) + " | " + c.suffix);
        const QUuid guid = QUuid::createUuid();
        LogCapture log({"DNSConfig_Windows"});
        { DNSConfig config(c.dns, c.suffix, guid); }
        const QString path = DNSConfig::interfaceKeyPath(guid);
        // For example, a GUid prints here as "{…}" in upper case with braces, as the last part of
        // the path.
        EXPECT_TRUE(path.endsWith(guid.toString(QUuid::WithBraces).toUpper()));
        EXPECT_TRUE(
            path.startsWith(R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{)"));
        const auto key = platform::openRegistryPath(path);
        EXPECT_EQ(key->contains("NameServer"), *c.dns != '\0');
        EXPECT_EQ(key->contains("Domain"), *c.suffix != '\0');
        if (*c.dns != '\0') {
            EXPECT_EQ(key->value("NameServer").toString(), c.dns);
        }
        if (*c.suffix != '\0') {
            EXPECT_EQ(key->value("Domain").toString(), c.suffix);
        }
        // Exactly one such line is expected even when dns is empty; the text searched is then
        // "Added DNS: " alone.
        EXPECT_EQ(log.count(std::string("Added DNS: ") + c.dns, 2), 1);
    }
}

// A value the machine's hive cannot take (past its read bound) fails the tunnel with the DNS failure text and
// costs the hive nothing: the file stays as it was, another process reads it, and this process goes on writing it.
// The gateway's text reaches the log cut to its cap.
TEST_F(DnsConfigTest, AValueTheHiveCannotTakeFailsAndLeavesTheHiveAsItWas) {
    const QString agentKey = QStringLiteral(R"(HKEY_LOCAL_MACHINE\SOFTWARE\Tavro\Agent)");
    tavro::test::seedRegistryValue(agentKey, "UtmAddress", "gw.example.test");
    const auto hive = stateDir() / "registry" / "HKEY_LOCAL_MACHINE.reg";
    const auto fileText = [&] {
        std::stringstream text;
        text << std::ifstream(hive, std::ios::binary).rdbuf();
        return text.str();
    };
    if (!std::filesystem::exists(tavro::test::stateToolPath())) {
        GTEST_SKIP() << "tavro-state is not built in this tree";
    }
    // Runs "tavro-state reg get" in a separate process; "(hung)" makes a 20 s timeout fail the
    // comparison instead of blocking.
    const auto otherProcessReads = [](const QString& key, const QString& name) {
        QProcess tool;
        tool.start(QString::fromStdString(tavro::test::stateToolPath()), {"reg", "get", key, name});
        return tool.waitForFinished(20000) ? tool.readAllStandardOutput().toStdString() : std::string("(hung)");
    };
    // 17 MiB is 17,825,792 bytes. The 64 KiB case below stays under the bound and must be taken.
    const std::string huge(17 * 1024 * 1024, 'a');
    struct Case {
        std::string dns;
        std::string suffix;
        std::string failure; // empty: taken
        std::string logged;  // a line that carries the gateway's text
    };
    const Case cases[] = {
        {huge, "", "Can't update nameservers configuration", "Updating DNS server: "},
        {"", huge, "Can't update dns suffix configuration", "Updating DNS suffix: "},
        {std::string(64 * 1024, 'a'), "", "", "Added DNS: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        const std::string before = fileText();
        const QUuid guid = QUuid::createUuid();
        LogCapture log({"DNSConfig_Windows"});
        try {
            DNSConfig config(c.dns, c.suffix, guid);
            EXPECT_TRUE(c.failure.empty()) << "a value past the hive's bound was taken";
        } catch (const tavro::Exception& e) {
            EXPECT_EQ(std::string(e.what()), c.failure);
        }
        // The file must be unchanged after a refused value and must change after an accepted one.
        EXPECT_EQ(fileText() == before, !c.failure.empty());
        EXPECT_EQ(otherProcessReads(agentKey, "UtmAddress"), "gw.example.test\n");
        bool logged = false;
        for (const auto& text : log.texts()) {
            // The 1100-character cap means the value reaches the log cut short; "aaaa" after the
            // prefix only checks that some of it is there.
            EXPECT_LE(text.size(), 1100u) << text.substr(0, 100);
            logged = logged || text.starts_with(c.logged + "aaaa");
        }
        EXPECT_TRUE(logged);
        if (c.failure.empty()) {
            continue;
        }
        // The refused value does not linger: the next tunnel's values are written and read by another process.
        const QUuid next = QUuid::createUuid();
        { DNSConfig config("10.9.0.1", "corp.example", next); }
        EXPECT_EQ(otherProcessReads(DNSConfig::interfaceKeyPath(next), "Domain"), "corp.example\n");
        // The refused interface's key is left with no values at all.
        EXPECT_TRUE(platform::openRegistryPath(DNSConfig::interfaceKeyPath(guid))->allKeys().isEmpty());
    }
}

} // namespace
