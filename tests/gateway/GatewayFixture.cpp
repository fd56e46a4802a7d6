/*
 * Provides the shared setup for the gateway tests. A global environment, set up once per process,
 * points the state directory at a temporary directory and creates the device store; when running
 * as root it also enters a network namespace and puts both host addresses on its loopback.
 * SessionDouble owns one engine and turns each of its signals into a text line in m_events. It
 * also follows redirects over its host list and answers token and two-factor requests, so tests
 * only wait for and count lines by prefix. GatewayTest skips without root, starts test gateways
 * signed by one process-wide authority, makes Qt's default TLS configuration trust that authority,
 * and can put a signed device certificate into the store.
 */
#include "GatewayFixture.h"

#include "3fa/CertificateStorage.h"
#include "3fa/ThirdFactor.h"

#include <QJsonDocument>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <fstream>
#include <iterator>

namespace gatewaytest {

namespace {

// One state directory, one device-certificate store and one network namespace for the whole test process: the
// probe's HTTP thread stays in the namespace it was started in.
class GatewayEnvironment : public ::testing::Environment {
public:
    // The state directory variable is set before readOrCreate, and the store is created before the
    // root check, so it exists even when every test is then skipped.
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        qputenv("TAVRO_STATE_DIR", m_dir.path().toLocal8Bit());
        third_factor::readOrCreate("");
        // Without root no namespace is made; GatewayTest::SetUp then skips every test.
        if (::geteuid() != 0) {
            return;
        }
        // The namespace is kept in a static pointer so it lasts across all tests and is released
        // only in TearDown.
        g_namespace = std::make_unique<tavro::test::NetNamespace>("tvgw");
        ASSERT_TRUE(g_namespace->entered());
        for (const char* address : {GatewayTest::hostA, GatewayTest::hostB}) {
            // The exec() prefix runs the command inside the namespace, adding each gateway address
            // as a /32 on its loopback.
            ASSERT_EQ(tavro::test::run(g_namespace->exec() + "ip addr add " + address + "/32 dev lo"), 0);
        }
    }
    void TearDown() override { g_namespace.reset(); }

    // Read by GatewayTest::SetUp to assert the namespace was entered, and by namespaceName.
    static std::unique_ptr<tavro::test::NetNamespace> g_namespace;

private:
    // Lives as long as the environment, so the state directory stays in place for the whole
    // process.
    QTemporaryDir m_dir;
};

std::unique_ptr<tavro::test::NetNamespace> GatewayEnvironment::g_namespace;

// Registration runs during static initialization, before the tests; googletest takes ownership of
// the environment, and the pointer is kept only to make that call.
[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new GatewayEnvironment);

} // namespace

GatewayTimings fastTimings() {
    GatewayTimings timings;
    timings.openTimeout = std::chrono::milliseconds(4000);
    timings.pingInterval = std::chrono::milliseconds(3000);
    timings.responseTimeout = std::chrono::milliseconds(8000);
    // With more than one host the probe timeout is 1000 ms instead of 4000 ms; probe signals the
    // multi-host case through its second argument.
    timings.probeTimeoutMoreHosts = std::chrono::milliseconds(1000);
    timings.probeTimeout = std::chrono::milliseconds(4000);
    return timings;
}

// m_log is declared before m_engine, so it is constructed before the engine and destroyed after
// it.
SessionDouble::SessionDouble(std::vector<std::string> hosts, GatewayTimings timings)
    : m_hosts(std::move(hosts)), m_log(std::make_unique<tavro::test::LogCapture>("NGFWAuthorization")),
      m_engine(std::make_unique<NGFWAuthorization>(nullptr, timings)) {
    NGFWAuthorization* engine = m_engine.get();
    // Each connection uses this as its context object, so no handler runs once the SessionDouble
    // is destroyed.
    connect(engine, &NGFWAuthorization::connected, this, [this] { m_events << "connected"; });
    connect(engine, &NGFWAuthorization::dataPlaneCompleted, this, [this] { m_events << "dataPlaneCompleted"; });
    connect(engine, &NGFWAuthorization::updateRequired, this,
            [this](const QUrl& url) { m_events << "updateRequired|" + url.toString(); });
    // A redirect to the same host probes the current host again; otherwise the index moves on and
    // wraps, so with two hosts index 1 goes back to 0.
    connect(engine, qOverload<bool>(&NGFWAuthorization::redirectRequest), this, [this](bool same) {
        m_events << (same ? "redirect|same" : "redirect|next");
        if (!same) {
            m_current = (m_current + 1) % m_hosts.size();
        }
        probe(QUrl(QString::fromStdString(m_hosts[m_current])));
    });
    // A redirect to an explicit URL probes that URL and leaves m_current unchanged, so a later
    // redirect to the next host counts from the old index.
    connect(engine, qOverload<const QUrl&>(&NGFWAuthorization::redirectRequest), this, [this](const QUrl& url) {
        m_events << "redirect|" + url.toString();
        probe(url);
    });
    // Produces lines such as "failed|Unsanctioned disconnect|1000|false", which the tests compare
    // in full.
    connect(engine, &NGFWAuthorization::failed, this, [this](const std::string& message, qint64 delay, bool permanent) {
        m_events << QString("failed|%1|%2|%3")
                        .arg(QString::fromStdString(message))
                        .arg(delay)
                        .arg(permanent ? "true" : "false");
    });
    // Records the request and answers it at once with ssoToken; a test that needs a real token
    // disconnects this handler first.
    connect(
        engine, &NGFWAuthorization::requestToken, this, [this](const std::string& domain, const std::string& access) {
            m_events
                << QString("requestToken|%1|%2").arg(QString::fromStdString(domain), QString::fromStdString(access));
            m_engine->sendToken(ssoToken);
        });
    connect(engine, &NGFWAuthorization::requested2FACode, this, [this](const std::string& message) {
        m_events << "requested2FACode|" + QString::fromStdString(message);
        // Setting answerTwoFa to false leaves the prompt unanswered, so a test can exercise the
        // wait for the code.
        if (answerTwoFa) {
            m_engine->send2FACredits(twoFaCode);
        }
    });
    connect(engine, &NGFWAuthorization::processing3faCSRSent, this, [this] { m_events << "csrSent"; });
    connect(engine, &NGFWAuthorization::processing3faCertSent, this, [this] { m_events << "certSent"; });
    connect(engine, &NGFWAuthorization::failed2FAWaiting, this, [this] { m_events << "failed2FAWaiting"; });
    connect(engine, &NGFWAuthorization::waitingZTNA, this, [this] { m_events << "waitingZTNA"; });
    connect(engine, &NGFWAuthorization::ztnaCheckCompleted, this, [this] { m_events << "ztnaCheckCompleted"; });
    connect(engine, &NGFWAuthorization::waiting2FAAndZTNA, this, [this] { m_events << "waiting2FAAndZTNA"; });
    connect(engine, &NGFWAuthorization::welcomeUrlReceived, this,
            [this](const std::string& url) { m_events << "welcomeUrl|" + QString::fromStdString(url); });
    connect(engine, &NGFWAuthorization::setRoutes, this,
            [this](const std::vector<std::pair<QHostAddress, int>>& routes) {
                QStringList list;
                for (const auto& [address, prefix] : routes) {
                    list << QString("%1/%2").arg(address.toString()).arg(prefix);
                }
                m_events << "setRoutes|" + list.join(',');
            });
    connect(engine, &NGFWAuthorization::deleteWireguard, this, [this] { m_events << "deleteWireguard"; });
    connect(engine, &NGFWAuthorization::deleteTLS, this, [this] { m_events << "deleteTLS"; });
    connect(engine, &NGFWAuthorization::startWireguard, this,
            [this](const QJsonObject& config, const std::string& secret, uint32_t address) {
                // The numeric address is shown in dotted form; config and key are kept so tests
                // can check the tunnel settings and search the log for the key.
                m_events << "startWireguard|" + QHostAddress(address).toString();
                lastTunnelConfig = config;
                lastSecretKey = secret;
                if (onStartWireguard) {
                    onStartWireguard(config, secret, address);
                }
            });
    connect(engine, &NGFWAuthorization::startTLS, this,
            [this](const QJsonObject&, const std::string&, const std::string&, uint32_t) { m_events << "startTLS"; });
    connect(engine, &NGFWAuthorization::terminalUserAuthCompleted, this,
            [this](const std::string& user, const std::string& ip) {
                m_events << QString("terminalUserAuthCompleted|%1|%2")
                                .arg(QString::fromStdString(user), QString::fromStdString(ip));
            });
    connect(engine, &NGFWAuthorization::terminalUserUnauthCompleted, this, [this](const std::string& user) {
        m_events << "terminalUserUnauthCompleted|" + QString::fromStdString(user);
    });
    connect(engine, &NGFWAuthorization::terminalUserAuthFailed, this,
            [this](const std::string& user) { m_events << "terminalUserAuthFailed|" + QString::fromStdString(user); });
    connect(engine, &NGFWAuthorization::terminalUserUnauthFailed, this, [this](const std::string& user) {
        m_events << "terminalUserUnauthFailed|" + QString::fromStdString(user);
    });
}

SessionDouble::~SessionDouble() = default;

void SessionDouble::probe(const QUrl& url) {
    // The second argument is true only when the session holds more than one host.
    m_engine->sendHttpsRequest(url, m_hosts.size() > 1);
}

void SessionDouble::start() {
    probe(QUrl(QString::fromStdString(m_hosts[m_current])));
}

// engine() dereferences m_engine, so it must not be called after this.
void SessionDouble::deleteEngine() {
    m_engine.reset();
}

// Counts prefix matches, so "failed|" counts every failure whatever its message.
int SessionDouble::count(const QString& prefix) const {
    int n = 0;
    for (const auto& event : m_events) {
        n += event.startsWith(prefix) ? 1 : 0;
    }
    return n;
}

QString SessionDouble::first(const QString& prefix) const {
    for (const auto& event : m_events) {
        if (event.startsWith(prefix)) {
            return event;
        }
    }
    // An empty string when no event matches.
    return {};
}

std::string SessionDouble::dump() const {
    std::string text = "events:\n" + m_events.join("\n").toStdString() + "\nlog:\n";
    for (const auto& line : m_log->texts()) {
        text += line + "\n";
    }
    return text;
}

bool SessionDouble::waitFor(const QString& prefix, int timeoutMs) const {
    // qWaitFor keeps the event loop running, so the engine's signals are delivered while waiting;
    // it returns false once the timeout passes.
    return QTest::qWaitFor([&] { return count(prefix) > 0; }, timeoutMs);
}

void GatewayTest::SetUp() {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    // Root is not enough on its own: the environment must also have entered the namespace.
    ASSERT_TRUE(GatewayEnvironment::g_namespace && GatewayEnvironment::g_namespace->entered());
}

void GatewayTest::TearDown() {
    m_gateway.reset();
    // Posted deferred deletions are run now, so objects left by this test's gateway are gone
    // before the next test starts.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

testgateway::TestGateway& GatewayTest::startGateway(testgateway::GatewayConfig config) {
    if (config.addresses.isEmpty()) {
        config.addresses = QStringList{hostA};
    }
    m_gateway = std::make_unique<testgateway::TestGateway>(config, nullptr, sharedCa());
    QString error;
    // EXPECT rather than ASSERT, so the error text is printed and the caller still gets the
    // gateway back.
    EXPECT_TRUE(m_gateway->start(error)) << error.toStdString();
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromData(m_gateway->ca().caPem()));
    // The default TLS configuration is process-wide, so every later TLS connection in the process
    // trusts the authority.
    QSslConfiguration::setDefaultConfiguration(tls);
    return *m_gateway;
}

std::shared_ptr<testgateway::ThrowAwayCa> GatewayTest::sharedCa() {
    // A function-local static: one authority is created on first use and shared by every gateway
    // in the process.
    static const auto ca = std::make_shared<testgateway::ThrowAwayCa>();
    return ca;
}

void GatewayTest::makeStoreReady() {
    static bool issuedHere = false;
    // Skips reissuing when this function already issued a certificate and the store is still
    // ready; a test that moves the store to another state causes a fresh issue next time.
    if (issuedHere && third_factor::getState() == third_factor::State::Ready) {
        return;
    }
    auto certificate = third_factor::getX509Cert();
    ASSERT_TRUE(certificate.has_value());
    QString error;
    // The store's certificate makes a CSR with the default subject, and the shared authority signs
    // it as a valid device certificate.
    const QByteArray issued =
        sharedCa()->signRequest(QByteArray::fromStdString(certificate->createCSRRequest(third_factor::getDefaultDn())),
                                testgateway::ThrowAwayCa::DeviceCert::Valid, error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    certificate->processCAResponse(issued.toStdString(), true);
    if (third_factor::getState() != third_factor::State::Ready) {
        third_factor::setState(third_factor::State::Ready, false);
    }
    third_factor::setX509Cert(*certificate, true);
    issuedHere = true;
}

std::string GatewayTest::namespaceName() {
    // An empty string when no namespace exists, as when not running as root.
    return GatewayEnvironment::g_namespace ? GatewayEnvironment::g_namespace->name() : std::string();
}

bool GatewayTest::waitForEvent(const QString& name, int timeoutMs) const {
    // Needs a started gateway, because m_gateway is dereferenced on every poll.
    return QTest::qWaitFor([&] { return !m_gateway->events(name).empty(); }, timeoutMs);
}

QString GatewayTest::transcriptText() const {
    QString text;
    for (const auto& event : m_gateway->transcript()) {
        // One compact JSON object per line, so failure output stays readable and substring checks
        // see whole events.
        text += QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact)) + "\n";
    }
    return text;
}

std::string storeFileContent() {
    // Reads the whole store file as bytes; if the file cannot be opened the result is an empty
    // string.
    std::ifstream in(third_factor_internal::storage::dataFile(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void setStoreState(int state) {
    const auto wanted = static_cast<third_factor::State>(state);
    // The store is written only when its state differs from the one wanted.
    if (third_factor::getState() != wanted) {
        third_factor::setState(wanted, true);
    }
}

} // namespace gatewaytest
