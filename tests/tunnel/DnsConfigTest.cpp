#include "NetTestSupport.h"
#include "StateDirFixture.h"
#include "Wireguard/Windows/DNSConfig_Windows.h"
#include "platform/Registry.h"

#include <gtest/gtest.h>

using namespace tunneltest;

namespace {

class DnsConfigTest : public tavro::test::StateDirFixture {};

TEST_F(DnsConfigTest, WritesOnlyTheValuesItIsGiven) {
    struct Case {
        const char* dns;
        const char* suffix;
    };
    const Case cases[] = {{"10.9.0.1", "corp.example"}, {"10.9.0.1", ""}, {"", "corp.example"}, {"", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dns) + " | " + c.suffix);
        const QUuid guid = QUuid::createUuid();
        LogCapture log({"DNSConfig_Windows"});
        { DNSConfig config(c.dns, c.suffix, guid); }
        const QString path = DNSConfig::interfaceKeyPath(guid);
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
        EXPECT_EQ(log.count(std::string("Added DNS: ") + c.dns, 2), 1);
    }
}

} // namespace
