/*
 * Runs the diagnostics tool inside a freshly built Linux network namespace and checks its
 * interface, route and DNS reports against what `ip` itself prints in that namespace.
 * CollectionNamespace builds the namespace, its links, addresses and routes, and a per-namespace
 * resolv.conf under /etc/netns. Its destructor deletes all of these again. Registry values are
 * seeded before each run because the tool reads them while it collects. Each test expects exactly
 * one archive in its scratch directory and reads JSON entries from that archive.
 */
#include "DiagnosticsSupport.h"
#include "StateDirFixture.h"
#include "StateSeed.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <unistd.h>

namespace fs = std::filesystem;
using tavro::test::runCommand;

namespace {

// A namespace with two veth pairs, a tun, a default route, a static route with a metric and its own resolver
// configuration; removed with everything in it.
class CollectionNamespace {
public:
    // The pid in the name keeps two test processes running at once from sharing a namespace.
    CollectionNamespace() : m_name(QStringLiteral("tavro-diag-%1").arg(::getpid())) {
        m_ok = ip({"netns", "add", m_name});
        // m_made records whether the namespace itself exists, so the destructor deletes only what
        // was created, even when a later step fails.
        m_made = m_ok;
        const QStringList steps[] = {
            {"link", "set", "lo", "up"},
            {"link", "add", "vda0", "type", "veth", "peer", "name", "vdb0"},
            {"link", "add", "vda1", "type", "veth", "peer", "name", "vdb1"},
            {"tuntap", "add", "dev", "vtun0", "mode", "tun"},
            {"addr", "add", "10.71.0.1/24", "dev", "vda0"},
            {"addr", "add", "10.71.1.1/24", "dev", "vda1"},
            {"addr", "add", "10.71.2.1/24", "dev", "vtun0"},
            {"link", "set", "vda0", "up"},
            {"link", "set", "vdb0", "up"},
            {"link", "set", "vda1", "up"},
            {"link", "set", "vdb1", "up"},
            {"link", "set", "vtun0", "up"},
            {"link", "set", "vtun0", "alias", "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}"},
            {"route", "add", "default", "via", "10.71.0.254", "dev", "vda0"},
            {"route", "add", "10.99.0.0/16", "via", "10.71.1.254", "metric", "7", "proto", "static"},
        };
        // Because of the short-circuit `&&`, the first failing step leaves m_ok false and no later
        // `ip` command runs at all.
        for (const auto& step : steps) {
            m_ok = m_ok && ip(QStringList{"-n", m_name} + step);
        }
        // `ip netns exec` bind-mounts files from /etc/netns/<name> over /etc, so this file is what
        // the tool reads as /etc/resolv.conf. The file is written even when setup failed; the test
        // then stops on valid().
        fs::create_directories(resolverDir());
        std::ofstream(resolverDir() / "resolv.conf") << "nameserver 10.71.0.53\nsearch corp.example\n";
    }
    ~CollectionNamespace() {
        if (m_made) {
            ip({"netns", "delete", m_name});
        }
        // The error_code overload keeps the destructor from throwing when the directory is already
        // gone.
        std::error_code ignored;
        fs::remove_all(resolverDir(), ignored);
    }
    bool valid() const { return m_ok; }
    const QString& name() const { return m_name; }
    // The `-j` flag makes `ip` print JSON. A failed command or unparsable output gives an empty
    // array, which the callers either assert against or simply iterate over.
    QJsonArray ipJson(const QStringList& args) const {
        return QJsonDocument::fromJson(runCommand("ip", QStringList{"-n", m_name, "-j"} + args).out).array();
    }

private:
    // Succeeds only on exit code 0; the command's output is discarded.
    static bool ip(const QStringList& args) { return runCommand("ip", args).exitCode == 0; }
    fs::path resolverDir() const { return fs::path("/etc/netns") / m_name.toStdString(); }

    QString m_name;
    bool m_ok = false;
    bool m_made = false;
};

std::string maskOf(int prefix) {
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 255) + "." +
           std::to_string((mask >> 8) & 255) + "." + std::to_string(mask & 255);
}

class NamespaceTest : public tavro::test::StateDirFixture {};

TEST_F(NamespaceTest, NetworkAndRoutesMatchWhatIpSees) {
    CollectionNamespace ns;
    ASSERT_TRUE(ns.valid());
    // The tunnel adapter's DNS values under its interface key.
    const QString tunnelKey = R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\)"
                              "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
    tavro::test::seedRegistryValue(tunnelKey, "NameServer", "10.71.2.53");
    tavro::test::seedRegistryValue(tunnelKey, "Domain", "tunnel.example");
    diag_test::ScratchDir out("netns");
    // The tool runs through `ip netns exec` so it sees only the namespace's links, routes and
    // resolver file.
    const auto tool = QString::fromLocal8Bit(qgetenv("TAVRO_BINARY_DIR")) + "/tools/tavro-diagnostics";
    const auto run = runCommand(
        "ip", {"netns", "exec", ns.name(), tool, QString::fromStdString(out.path().string()), "--as", "root"}, 120000);
    ASSERT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    const auto names = diag_test::entries(out.path());
    ASSERT_EQ(names.size(), 1u);
    const auto archive = out.path() / names[0];

    // Interfaces: every link ip shows, with its addresses, hardware address and MTU.
    const auto network = diag_test::entryJson(archive, "system/network.json").object()["data"].toArray();
    // The index key is name_alias, which must hold the Linux interface name that `ip` reports as
    // ifname. A duplicate alias would overwrite an entry, and the size check after the loop would
    // catch it.
    std::map<std::string, QJsonObject> byName;
    for (const auto& item : network) {
        byName[item.toObject()["name_alias"].toString().toStdString()] = item.toObject();
    }
    const auto links = ns.ipJson({"addr", "show"});
    ASSERT_FALSE(links.isEmpty());
    for (const auto& value : links) {
        const auto link = value.toObject();
        const auto name = link["ifname"].toString().toStdString();
        ASSERT_TRUE(byName.contains(name)) << name;
        const auto& mine = byName[name];
        std::set<QString> expected;
        for (const auto& address : link["addr_info"].toArray()) {
            if (address.toObject()["family"] == "inet") {
                expected.insert(QStringLiteral("%1/%2").arg(address.toObject()["local"].toString(),
                                                            QString::number(address.toObject()["prefixlen"].toInt())));
            }
        }
        std::set<QString> got;
        for (const auto& address : mine["ipv4"].toArray()) {
            got.insert(address.toString());
        }
        EXPECT_EQ(got, expected) << name;
        EXPECT_EQ(mine["mtu"].toInt(), link["mtu"].toInt()) << name;
        // `ip` prints hardware addresses in lower case, so the expected value is upper-cased. The
        // loopback and the tun report no address or an all-zero one, and for those the tool must
        // give null.
        const auto mac = link["address"].toString().toUpper();
        if (mac.isEmpty() || mac == "00:00:00:00:00:00") {
            EXPECT_TRUE(mine["mac"].isNull()) << name;
        } else {
            EXPECT_EQ(mine["mac"].toString(), mac) << name;
        }
        // Only vda0 carries the default route.
        EXPECT_EQ(mine["default"].toBool(), name == "vda0") << name;
        EXPECT_TRUE(mine["name"].toString().startsWith('{')) << name;
    }
    // Together with the contains check inside the loop, this requires the tool to list exactly the
    // links `ip` shows, with no extras.
    EXPECT_EQ(byName.size(), static_cast<size_t>(links.size()));
    EXPECT_EQ(byName["lo"]["if_type"], "Loopback");
    EXPECT_EQ(byName["lo"]["status"], "Up");
    EXPECT_EQ(byName["vda0"]["if_type"], "Ethernet");
    EXPECT_EQ(byName["vtun0"]["if_type"], "Virtual");
    EXPECT_EQ(byName["vda0"]["geteway"], "10.71.0.254");
    EXPECT_TRUE(byName["vda1"]["geteway"].isNull());
    // vda0 gets the values from the namespace's resolv.conf. vtun0 gets the values seeded under
    // the registry key whose braces match its alias. vda1 matches neither source and has none.
    EXPECT_EQ(byName["vda0"]["dns_srv"].toArray(), QJsonArray{"10.71.0.53"});
    EXPECT_EQ(byName["vda0"]["dns_sfx"].toArray(), QJsonArray{"corp.example"});
    EXPECT_EQ(byName["vtun0"]["name"], "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}");
    EXPECT_EQ(byName["vtun0"]["dns_srv"].toArray(), QJsonArray{"10.71.2.53"});
    EXPECT_EQ(byName["vtun0"]["dns_sfx"].toArray(), QJsonArray{"tunnel.example"});
    EXPECT_TRUE(byName["vda1"]["dns_srv"].isNull());

    // Routes: the main table as ip prints it.
    const auto routes = diag_test::entryJson(archive, "system/routes.json").object()["data"].toArray();
    // Each route is flattened into one space-separated row, so a set comparison shows exactly
    // which rows differ.
    std::set<std::string> got;
    for (const auto& value : routes) {
        const auto route = value.toObject();
        got.insert(QStringLiteral("%1 %2 %3 %4 %5 %6")
                       .arg(route["dst"].toString(), route["mask"].toString(), route["gw"].toString(),
                            route["iface"].toString(), QString::number(route["metric"].toInt()),
                            route["r_type"].toString())
                       .toStdString());
    }
    // A route whose JSON has no protocol field is taken as boot. Any other protocol makes at()
    // throw std::out_of_range, which fails the test.
    const std::map<QString, QString> types = {{"kernel", "Local"}, {"boot", "Static"}, {"static", "Static"}};
    std::set<std::string> expected;
    for (const auto& value : ns.ipJson({"-4", "route", "show", "table", "main"})) {
        const auto route = value.toObject();
        auto dst = route["dst"].toString();
        int prefix = 32;
        if (dst == "default") {
            dst = "0.0.0.0";
            prefix = 0;
        } else if (dst.contains('/')) {
            prefix = dst.section('/', 1).toInt();
            dst = dst.section('/', 0, 0);
        }
        const auto gw = route.contains("gateway") ? route["gateway"].toString() : QStringLiteral("0.0.0.0");
        expected.insert(QStringLiteral("%1 %2 %3 %4 %5 %6")
                            .arg(dst, QString::fromStdString(maskOf(prefix)), gw, route["dev"].toString(),
                                 QString::number(route["metric"].toInt()),
                                 types.at(route.contains("protocol") ? route["protocol"].toString() : "boot"))
                            .toStdString());
    }
    EXPECT_EQ(got, expected);
    // Checked on its own so that two sets that agree but both lack the static route still fail.
    EXPECT_TRUE(got.contains("10.99.0.0 255.255.0.0 10.71.1.254 vda1 7 Static"));
}

} // namespace

namespace {

// Without a server in the resolver's configuration the interface keys of the emulated registry answer; empty
// parts are dropped.
TEST_F(NamespaceTest, DnsFromInterfaceKeysWhenTheResolverHasNone) {
    const QString ns = QStringLiteral("tavro-diag-dns-%1").arg(::getpid());
    ASSERT_EQ(runCommand("ip", {"netns", "add", ns}).exitCode, 0);
    // The guard deletes the namespace and its resolver directory on every exit path, including a
    // failed ASSERT.
    const auto removeNs = qScopeGuard([&] {
        runCommand("ip", {"netns", "delete", ns});
        std::error_code ignored;
        fs::remove_all(fs::path("/etc/netns") / ns.toStdString(), ignored);
    });
    fs::create_directories(fs::path("/etc/netns") / ns.toStdString());
    // The resolver file has a search line but no nameserver, so the DNS servers must come from the
    // registry interface keys.
    std::ofstream(fs::path("/etc/netns") / ns.toStdString() / "resolv.conf") << "search only.example\n";
    const QString interfaces = R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\)";
    tavro::test::seedRegistryValue(interfaces + "{11111111-2222-3333-4444-555555555555}", "NameServer",
                                   "10.9.0.1,, 10.9.0.2 ");
    tavro::test::seedRegistryValue(interfaces + "{11111111-2222-3333-4444-555555555555}", "SearchList", "corp.example");
    // An empty value under a second interface key must add nothing to the list.
    tavro::test::seedRegistryValue(interfaces + "{66666666-2222-3333-4444-555555555555}", "DhcpNameServer", "");

    diag_test::ScratchDir out("dns");
    const auto tool = QString::fromLocal8Bit(qgetenv("TAVRO_BINARY_DIR")) + "/tools/tavro-diagnostics";
    const auto run = runCommand(
        "ip", {"netns", "exec", ns, tool, QString::fromStdString(out.path().string()), "--as", "root"}, 120000);
    ASSERT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    const auto names = diag_test::entries(out.path());
    ASSERT_EQ(names.size(), 1u);
    const auto data =
        diag_test::entryJson(out.path() / names[0], "system/system_info.json").object()["data"].toObject();
    EXPECT_EQ(data["dns_srv"].toArray(), (QJsonArray{"10.9.0.1", "10.9.0.2"}));
    // The registry's SearchList is expected here, not the resolver file's search domain.
    EXPECT_EQ(data["dns_sfx"].toArray(), QJsonArray{"corp.example"});
    EXPECT_TRUE(data["dns_en"].toBool());
}

} // namespace
