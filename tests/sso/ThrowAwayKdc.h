#pragma once

#include <QProcess>
#include <QTemporaryDir>
#include <memory>
#include <string>

namespace tavro::test {

// An MIT KDC for one realm, all in a temporary folder and listening on loopback: a user principal with a password
// and a service principal in a keytab. Points this process's Kerberos environment (configuration and default
// credential cache) at it while it lives.
class ThrowAwayKdc {
public:
    static constexpr const char* realm = "TAVRO.TEST";
    static constexpr const char* user = "alice";
    static constexpr const char* password = "alice-password";
    static constexpr const char* serviceHost = "gw.tavro.test";

    ThrowAwayKdc();
    ~ThrowAwayKdc();
    ThrowAwayKdc(const ThrowAwayKdc&) = delete;
    ThrowAwayKdc& operator=(const ThrowAwayKdc&) = delete;

    bool started() const { return m_started; }
    const std::string& failure() const { return m_failure; }

    // Gets the user's initial ticket into the default credential cache.
    bool kinit();
    std::string keytab() const;
    std::string configFile() const;
    // A further Kerberos configuration in the same folder.
    std::string writeConfig(const std::string& name, const std::string& text) const;

private:
    bool run(const QString& program, const QStringList& arguments, const QByteArray& input = {});
    void setEnvironment(const char* name, const std::string& value);

    QTemporaryDir m_dir;
    QProcess m_kdc;
    quint16 m_port = 0;
    bool m_started = false;
    std::string m_failure;
    std::vector<std::pair<std::string, std::optional<QByteArray>>> m_previousEnvironment;
};

} // namespace tavro::test
