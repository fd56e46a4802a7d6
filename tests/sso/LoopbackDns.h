#pragma once

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <optional>
#include <string>

namespace tavro::test {

// A dnsmasq on a free loopback port answering only from its own records, named to the lookups of this process
// through $TAVRO_TEST_DNS_SERVER while it lives.
class LoopbackDns {
public:
    // Options such as "--srv-host=..." for the records to serve; names under ".test" it does not know are answered
    // as not existing.
    explicit LoopbackDns(const QStringList& records);
    ~LoopbackDns();
    LoopbackDns(const LoopbackDns&) = delete;
    LoopbackDns& operator=(const LoopbackDns&) = delete;

    bool started() const { return m_started; }
    std::string failure() const { return m_failure; }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    bool m_started = false;
    std::string m_failure;
    std::optional<QByteArray> m_previousServer;
};

} // namespace tavro::test
