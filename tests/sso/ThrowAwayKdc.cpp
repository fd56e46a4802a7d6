/*
 * Builds a one-realm MIT Kerberos setup in a temporary folder for a free loopback port. It writes
 * client and KDC configurations, points the Kerberos environment variables at them and records
 * their old values. It then creates the database and principals with kdb5_util and kadmin.local,
 * exports the service key to a keytab, and starts krb5kdc, waiting until its TCP port accepts
 * connections. Each step stops at the first failure and leaves the reason in m_failure; the
 * destructor stops the KDC and restores the environment.
 */
#include "ThrowAwayKdc.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUdpSocket>
#include <fmt/format.h>

namespace tavro::test {

namespace {

// A port that is free for both UDP and TCP on loopback.
quint16 freeLoopbackPort() {
    // The sockets close at the end of each attempt, leaving the port for the KDC; 0 means all 50
    // attempts failed.
    for (int attempt = 0; attempt < 50; ++attempt) {
        QTcpServer tcp;
        if (!tcp.listen(QHostAddress::LocalHost, 0)) {
            continue;
        }
        QUdpSocket udp;
        if (udp.bind(QHostAddress::LocalHost, tcp.serverPort())) {
            return tcp.serverPort();
        }
    }
    return 0;
}

bool writeFile(const QString& path, const std::string& text) {
    QFile file(path);
    // True only when the whole text was written.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
}

} // namespace

ThrowAwayKdc::ThrowAwayKdc() {
    if (!m_dir.isValid() || (m_port = freeLoopbackPort()) == 0) {
        m_failure = "no folder or port";
        return;
    }
    const std::string dir = m_dir.path().toStdString();
    // In both templates, doubled braces are literal braces in fmt, {0} is the realm, {1} the port
    // and {2} the folder.
    const std::string krb5Conf = fmt::format(R"([libdefaults]
    default_realm = {0}
    dns_lookup_kdc = false
    dns_lookup_realm = false
    rdns = false
    dns_canonicalize_hostname = false
    udp_preference_limit = 1
[realms]
    {0} = {{
        kdc = 127.0.0.1:{1}
    }}
)",
                                             realm, m_port);
    const std::string kdcConf = fmt::format(R"([kdcdefaults]
    kdc_listen = 127.0.0.1:{1}
    kdc_tcp_listen = 127.0.0.1:{1}
[realms]
    {0} = {{
        database_name = {2}/principal
        key_stash_file = {2}/stash
        acl_file = {2}/kadm5.acl
        kdc_listen = 127.0.0.1:{1}
        kdc_tcp_listen = 127.0.0.1:{1}
    }}
[logging]
    kdc = FILE:{2}/kdc.log
)",
                                            realm, m_port, dir);
    if (!writeFile(m_dir.filePath("krb5.conf"), krb5Conf) || !writeFile(m_dir.filePath("kdc.conf"), kdcConf)) {
        m_failure = "cannot write the configuration";
        return;
    }
    // Set before the tools run so that every child process inherits these paths.
    setEnvironment("KRB5_CONFIG", configFile());
    setEnvironment("KRB5_KDC_PROFILE", dir + "/kdc.conf");
    setEnvironment("KRB5CCNAME", "FILE:" + dir + "/ccache");

    const QString service = QString("HTTP/%1").arg(serviceHost);
    // Sets a password for the user, gives HTTP/gw.tavro.test a random key and exports that key to
    // http.keytab; when a step fails, run names the tool that failed.
    if (!run("kdb5_util", {"create", "-s", "-r", realm, "-P", "master-password"}) ||
        !run("kadmin.local", {"-q", QString("addprinc -pw %1 %2").arg(password, user)}) ||
        !run("kadmin.local", {"-q", "addprinc -randkey " + service}) ||
        !run("kadmin.local", {"-q", QString("ktadd -k %1 %2").arg(QString::fromStdString(keytab()), service)})) {
        return;
    }

    m_kdc.setProcessChannelMode(QProcess::MergedChannels);
    // -n keeps krb5kdc in the foreground, so m_kdc tracks the KDC process itself.
    m_kdc.start("krb5kdc", {"-n", "-P", m_dir.filePath("kdc.pid")});
    if (!m_kdc.waitForStarted(5000)) {
        m_failure = "krb5kdc did not start";
        return;
    }
    // Ready once a TCP connection succeeds, trying up to 100 times with 100 ms connect waits and
    // 50 ms pauses.
    for (int i = 0; i < 100 && !m_started; ++i) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, m_port);
        m_started = probe.waitForConnected(100);
        if (!m_started) {
            QThread::msleep(50);
        }
    }
    if (!m_started) {
        m_failure = "krb5kdc does not listen: " + m_kdc.readAll().toStdString();
    }
}

ThrowAwayKdc::~ThrowAwayKdc() {
    if (m_kdc.state() != QProcess::NotRunning) {
        m_kdc.terminate();
        if (!m_kdc.waitForFinished(5000)) {
            m_kdc.kill();
            m_kdc.waitForFinished(5000);
        }
    }
    // Undone in reverse order, so a variable that was set twice ends at its value from before the
    // first set.
    for (auto it = m_previousEnvironment.rbegin(); it != m_previousEnvironment.rend(); ++it) {
        if (it->second) {
            qputenv(it->first.c_str(), *it->second);
        } else {
            qunsetenv(it->first.c_str());
        }
    }
}

bool ThrowAwayKdc::kinit() {
    // kinit reads the password from standard input, ended by a newline.
    return run("kinit", {user}, QByteArray(password) + "\n");
}

std::string ThrowAwayKdc::keytab() const {
    return m_dir.filePath("http.keytab").toStdString();
}

std::string ThrowAwayKdc::configFile() const {
    return m_dir.filePath("krb5.conf").toStdString();
}

std::string ThrowAwayKdc::writeConfig(const std::string& name, const std::string& text) const {
    const QString path = m_dir.filePath(QString::fromStdString(name));
    // Returns an empty path when the file cannot be written.
    return writeFile(path, text) ? path.toStdString() : std::string();
}

bool ThrowAwayKdc::run(const QString& program, const QStringList& arguments, const QByteArray& input) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(5000)) {
        m_failure = program.toStdString() + " did not start";
        return false;
    }
    process.write(input);
    // Closing the input gives the program end-of-file after the given bytes, so a program waiting
    // for more input does not hang.
    process.closeWriteChannel();
    // A timeout, a crash or a non-zero exit all count as failure, and the program's merged output
    // is kept in m_failure.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        m_failure = program.toStdString() + " failed: " + process.readAll().toStdString();
        return false;
    }
    return true;
}

void ThrowAwayKdc::setEnvironment(const char* name, const std::string& value) {
    m_previousEnvironment.emplace_back(name,
                                       qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
    qputenv(name, QByteArray::fromStdString(value));
}

} // namespace tavro::test
