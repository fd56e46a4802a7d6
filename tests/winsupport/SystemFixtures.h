#pragma once

#include <QByteArray>
#include <QStringList>
#include <QTemporaryDir>
#include <string>
#include <sys/types.h>

// Real peers for the tests: Unix users, network namespaces with a DNS server, commands. Each object removes
// what it made. Tests that use them run as root and serially.
namespace tavro::test {

struct CommandResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program and waits for it (at most the time-out).
CommandResult runCommand(const QString& program, const QStringList& arguments, int timeoutMs = 20000);

// A Unix user made with useradd (no home folder), removed with userdel.
class TestUser {
public:
    explicit TestUser(const std::string& prefix = "tavrot");
    ~TestUser();
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    bool valid() const { return m_uid != static_cast<uid_t>(-1); }
    const std::string& name() const { return m_name; }
    uid_t uid() const { return m_uid; }
    gid_t gid() const { return m_gid; }

private:
    std::string m_name;
    uid_t m_uid = static_cast<uid_t>(-1);
    gid_t m_gid = static_cast<gid_t>(-1);
};

// A network namespace with loopback up, a resolver configuration naming 127.0.0.1
// (/etc/netns/<name>/resolv.conf) and a dnsmasq on it serving the given configuration lines and logging its
// queries. Removes the dnsmasq, the namespace and the configuration folder.
class DnsNamespace {
public:
    explicit DnsNamespace(const QStringList& dnsmasqConfig);
    ~DnsNamespace();
    DnsNamespace(const DnsNamespace&) = delete;
    DnsNamespace& operator=(const DnsNamespace&) = delete;

    bool valid() const { return m_pid > 0; }
    const QString& name() const { return m_name; }
    // Runs a command inside the namespace (with its resolver configuration).
    CommandResult exec(const QString& program, const QStringList& arguments) const;
    // The query lines dnsmasq has logged so far.
    QStringList queryLog() const;

private:
    QString m_name;
    QString m_dir;        // /etc/netns/<name>: only what replaces files of /etc inside the namespace
    QTemporaryDir m_work; // dnsmasq's configuration, log and pid file
    pid_t m_pid = -1;
};

} // namespace tavro::test
