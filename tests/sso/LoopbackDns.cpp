/*
 * Starts dnsmasq on a loopback UDP port, points TAVRO_TEST_DNS_SERVER at it and waits until a
 * probe lookup through platform::querySrv gets the expected answer. The destructor stops the
 * process and restores the variable's previous value, or unsets it if it was not set before.
 */
#include "LoopbackDns.h"

#include "platform/SrvQuery.h"

#include <QThread>
#include <QUdpSocket>

namespace tavro::test {

LoopbackDns::LoopbackDns(const QStringList& records) {
    quint16 port = 0;
    {
        // Binding to port 0 lets the system pick a free port; the socket closes at the end of this
        // block so that dnsmasq can bind the port.
        QUdpSocket probe;
        if (probe.bind(QHostAddress::LocalHost, 0)) {
            port = probe.localPort();
        }
    }
    if (!m_dir.isValid() || port == 0) {
        m_failure = "no folder or port";
        return;
    }
    // No configuration, resolv or hosts files are read, and --local=/test/ is set, so answers come
    // only from the given records.
    QStringList arguments{"--keep-in-foreground",
                          "--conf-file=/dev/null",
                          "--no-resolv",
                          "--no-hosts",
                          "--listen-address=127.0.0.1",
                          "--bind-interfaces",
                          QString("--port=%1").arg(port),
                          "--user=root",
                          "--local=/test/",
                          "--pid-file=" + m_dir.filePath("dnsmasq.pid")};
    arguments += records;
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start("dnsmasq", arguments);
    if (!m_process.waitForStarted(5000)) {
        m_failure = "dnsmasq did not start";
        return;
    }
    m_previousServer = qEnvironmentVariableIsSet("TAVRO_TEST_DNS_SERVER")
                           ? std::optional(qgetenv("TAVRO_TEST_DNS_SERVER"))
                           : std::nullopt;
    // Set only after dnsmasq has started, so a failed start leaves the variable as it was.
    qputenv("TAVRO_TEST_DNS_SERVER", QString("127.0.0.1:%1").arg(port).toLatin1());
    // Ready once it answers: a name it does not know is answered as not existing.
    for (int i = 0; i < 100 && !m_started; ++i) {
        std::vector<platform::SrvAnswer> answers;
        // Up to 100 tries with 50 ms pauses, which is about five seconds plus the time of the
        // queries.
        m_started = platform::querySrv("_probe._udp.probe.test", answers) == 9003;
        if (!m_started) {
            QThread::msleep(50);
        }
    }
    if (!m_started) {
        m_failure = "dnsmasq does not answer: " + m_process.readAll().toStdString();
    }
}

LoopbackDns::~LoopbackDns() {
    if (m_process.state() != QProcess::NotRunning) {
        // Terminates first, then kills the process if it has not ended within five seconds.
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    if (m_previousServer) {
        qputenv("TAVRO_TEST_DNS_SERVER", *m_previousServer);
    } else {
        qunsetenv("TAVRO_TEST_DNS_SERVER");
    }
}

} // namespace tavro::test
