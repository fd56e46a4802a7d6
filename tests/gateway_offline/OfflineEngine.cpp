/*
 * Builds the shared test fixture: each test gets a fresh engine wired to transport doubles, and
 * every engine signal becomes a line of text in `events`. A global environment runs once for the
 * whole process. It points the state directory at a temporary folder and creates the third-factor
 * store there before any test starts. `openConversation` and `untilAuthorizeSent` drive the engine
 * to a known point of the exchange. `count`, `first` and `dump` read back the recorded events and
 * captured log. `TearDown` destroys the engine and flushes deferred deletes, so a test that
 * restarts itself begins from nothing.
 */
#include "OfflineEngine.h"

#include "3fa/ThirdFactor.h"
#include "LogBudget.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QTemporaryDir>

namespace offline {

namespace {

// One state directory and one device-certificate store for the whole test process.
class OfflineEnvironment : public ::testing::Environment {
public:
    // The variable must be set before `readOrCreate`, so the store is created inside the temporary
    // directory rather than the real state directory.
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        qputenv("TAVRO_STATE_DIR", m_dir.path().toLocal8Bit());
        third_factor::readOrCreate("");
    }

private:
    // The directory is removed with the environment, which gtest owns and deletes once all tests
    // have run.
    QTemporaryDir m_dir;
};

// Registered during static initialisation, so gtest runs `SetUp` before the first test.
[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new OfflineEnvironment);

} // namespace

void OfflineEngine::SetUp() {
    // A test that sets up again ends its capture first: ended after the new one began, it would put back the
    // level it found (info), and the new capture would miss the debug and trace lines.
    log.reset();
    log = std::make_unique<tavro::test::LogCapture>("NGFWAuthorization");
    // Each test's gateway starts with its whole log budget, whatever the tests before it made it write.
    LogBudget::shared().reset(LogBudget::Figures{});
    // The engine has no parent and default timings; every transport it asks for comes from
    // `transports`, so tests can reach it.
    engine = std::make_unique<NGFWAuthorization>(nullptr, GatewayTimings{}, transports.factory());
    NGFWAuthorization* e = engine.get();
    // Using the engine as context object drops these connections when the engine is destroyed, so
    // lambdas capturing `this` never outlive it.
    QObject::connect(e, &NGFWAuthorization::failed, e,
                     [this](const std::string& message, qint64 delay, bool permanent) {
                         events << QString("failed|%1|%2|%3")
                                       .arg(QString::fromStdString(message))
                                       .arg(delay)
                                       .arg(permanent ? "true" : "false");
                     });
    // `redirectRequest` is overloaded on `bool` and `const QUrl&`, so each connection picks its
    // overload explicitly.
    QObject::connect(e, qOverload<bool>(&NGFWAuthorization::redirectRequest), e,
                     [this](bool same) { events << (same ? "redirect|same" : "redirect|next"); });
    QObject::connect(e, qOverload<const QUrl&>(&NGFWAuthorization::redirectRequest), e,
                     [this](const QUrl& url) { events << "redirect|" + url.toString(); });
    QObject::connect(e, &NGFWAuthorization::connected, e, [this] { events << "connected"; });
    QObject::connect(e, &NGFWAuthorization::requested2FACode, e, [this](const std::string& message) {
        events << "requested2FACode|" + QString::fromStdString(message);
    });
    QObject::connect(e, &NGFWAuthorization::dataPlaneCompleted, e, [this] { events << "dataPlaneCompleted"; });
    QObject::connect(e, &NGFWAuthorization::deleteWireguard, e, [this] { events << "deleteWireguard"; });
}

void OfflineEngine::TearDown() {
    engine.reset();
    // Runs `deleteLater` requests made during the test or by the engine's destruction, so those
    // objects are gone before the next `SetUp`.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

tavro::test::GatewayTransportDouble& OfflineEngine::openConversation() {
    engine->initPasswordAuthorization("alice", "pa55-secret");
    engine->sendHttpsRequest(QUrl("gateway.test"), false);
    tavro::test::GatewayTransportDouble* transport = transports.last();
    EXPECT_NE(transport, nullptr);
    // A 404 probe answer is not a redirect, so the engine opens the WebSocket on this same
    // transport.
    transport->answerProbe(404);
    transport->accept();
    return *transport;
}

tavro::test::GatewayTransportDouble& OfflineEngine::untilAuthorizeSent() {
    auto& transport = openConversation();
    // Accepting the version without an update leads the engine to send its "authorize" message.
    transport.receive(R"({"type": "update", "need_update": false})");
    EXPECT_EQ(lastSent(transport).value("type").toString(), "authorize");
    return transport;
}

// Yields an empty object when nothing was sent, or when the last message does not parse as a JSON
// object.
QJsonObject OfflineEngine::lastSent(const tavro::test::GatewayTransportDouble& transport) {
    return transport.sent().isEmpty() ? QJsonObject()
                                      : QJsonDocument::fromJson(transport.sent().last().toUtf8()).object();
}

int OfflineEngine::count(const QString& prefix) const {
    int n = 0;
    for (const auto& event : events) {
        n += event.startsWith(prefix) ? 1 : 0;
    }
    return n;
}

QString OfflineEngine::first(const QString& prefix) const {
    for (const auto& event : events) {
        if (event.startsWith(prefix)) {
            return event;
        }
    }
    return {};
}

// Log lines are cut to 300 characters so that long messages keep failure output readable.
std::string OfflineEngine::dump() const {
    std::string text = "events:\n" + events.join("\n").toStdString() + "\nlog:\n";
    for (const auto& line : log->texts()) {
        text += line.substr(0, 300) + "\n";
    }
    return text;
}

} // namespace offline
