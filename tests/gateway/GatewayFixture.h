#pragma once

#include "LogCapture.h"
#include "NGFWAuthorization.h"
#include "NetNamespace.h"
#include "TestGateway.h"

#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace gatewaytest {

// Shortened delays: precise timers, so that a test of a time-out waits a fraction of a second.
GatewayTimings fastTimings();

// Plays the session around one engine: follows its redirects over a host list, answers the second factor, and
// records every signal as a line of text ("failed|<message>|<delay>|<permanent>", "redirect|same", ...).
class SessionDouble : public QObject {
    Q_OBJECT

public:
    SessionDouble(std::vector<std::string> hosts, GatewayTimings timings = fastTimings());
    ~SessionDouble() override;

    NGFWAuthorization& engine() { return *m_engine; }
    // Starts the attempt on the first host.
    void start();
    void deleteEngine();

    const QStringList& events() const { return m_events; }
    int count(const QString& prefix) const;
    QString first(const QString& prefix) const;
    // Waits (bounded) until an event starts with the prefix.
    bool waitFor(const QString& prefix, int timeoutMs = 20000) const;
    // The events and the engine's log, for failure messages.
    std::string dump() const;

    std::string twoFaCode = "123456";
    bool answerTwoFa = true;
    std::string ssoToken = "sso-token-secret";
    // Called for startWireguard: the ordered configuration and the private key.
    std::function<void(const QJsonObject&, const std::string&, uint32_t)> onStartWireguard;
    QJsonObject lastTunnelConfig;
    std::string lastSecretKey;

private:
    void probe(const QUrl& url);

    std::vector<std::string> m_hosts;
    size_t m_current = 0;
    std::unique_ptr<tavro::test::LogCapture> m_log;
    std::unique_ptr<NGFWAuthorization> m_engine;
    QStringList m_events;
};

// A test in a network namespace of its own, with two gateway addresses on its loopback (10.77.0.1 and
// 10.77.0.2) and the device-certificate store of this test process.
class GatewayTest : public ::testing::Test {
public:
    static constexpr const char* hostA = "10.77.0.1";
    static constexpr const char* hostB = "10.77.0.2";

protected:
    void SetUp() override;
    void TearDown() override;

    // Starts a gateway with the configuration (addresses default to host A) and trusts its authority.
    testgateway::TestGateway& startGateway(testgateway::GatewayConfig config = {});
    testgateway::TestGateway& gateway() { return *m_gateway; }
    // The transcript's events of one name.
    std::vector<QJsonObject> events(const QString& name) const { return m_gateway->events(name); }
    bool waitForEvent(const QString& name, int timeoutMs = 20000) const;
    QString transcriptText() const;
    // Puts a certificate from the tests' authority into the device store (state ready).
    void makeStoreReady();
    // The authority every gateway of this test process uses.
    static std::shared_ptr<testgateway::ThrowAwayCa> sharedCa();

    static std::string namespaceName();

    std::unique_ptr<testgateway::TestGateway> m_gateway;
};

// The device-certificate store's file, and a way to put the store into a state for a test.
std::string storeFileContent();
void setStoreState(int state);

} // namespace gatewaytest
