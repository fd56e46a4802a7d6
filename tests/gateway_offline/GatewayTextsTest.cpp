#include "OfflineEngine.h"
#include "StringHelper.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <fmt/format.h>
#include <functional>

namespace offline {
namespace {

using tavro::test::GatewayTransportDouble;

// Each line may add its own words to a cut text.
constexpr size_t ownWords = 200;
// A whole message in a line is cut as any gateway text: it carries every text of the message.
constexpr size_t maxLoggedMessage = StringHelper::maxGatewayText;
// The long texts are runs of one letter: a line that holds this much of the run shows the text.
constexpr size_t runMarker = 32;

QString frame(const QJsonObject& message) {
    return QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

// Whatever field of whatever message a gateway fills with a long text, the type included, no log line holds more
// than the cap of it (a whole message in a line, sent or received, too), and what goes on to the tray is neither
// long nor cut: a URL or a name that does not fit is not passed on at all. A token, which cannot be cut, goes whole
// and is never logged.
TEST_F(OfflineEngine, LongGatewayTextsAreCutInEveryLineAndNeverPassedOnCut) {
    tavro::test::LogCapture statesLog("GatewayStates");
    const QString longId(200 * 1024, u's');
    const QString longUrl = "https://portal.test/welcome?" + QString(300 * 1024, u'w');
    const QString urlAtTheCap = "https://portal.test/?" + QString(StringHelper::maxGatewayText - 21, u'c');
    const QJsonObject authorized{{"type", "auth_state"}, {"authorized", true}, {"connection_type", "agent_eth"}};
    const auto with = [](QJsonObject message, const QString& key, const QJsonValue& value) {
        message.insert(key, value);
        return message;
    };
    struct Case {
        const char* name;
        std::vector<QJsonObject> frames;
        std::function<void(NGFWAuthorization&)> after; // what the user does next, if anything
        char run;                                      // the letter of the long text
        QStringList expected;                          // events that must be there
        QStringList absent;                            // event prefixes that must not
    };
    const std::vector<Case> cases = {
        {"auth_state: session_id and welcome_url",
         {with(with(authorized, "session_id", longId), "welcome_url", longUrl)},
         nullptr,
         's',
         {"dataPlaneCompleted"},
         {"welcome|"}},
        {"auth_state: a welcome_url at the cap is opened",
         {with(authorized, "welcome_url", urlAtTheCap)},
         nullptr,
         'c',
         {"welcome|" + urlAtTheCap, "dataPlaneCompleted"},
         {}},
        {"auth_state: connection_type",
         {with(authorized, "connection_type", QString(200 * 1024, u't'))},
         nullptr,
         't',
         {},
         {"failed|"}},
        {"auth_state refused with HIP: session_id",
         {QJsonObject{{"type", "auth_state"}, {"hip_required", true}, {"session_id", longId}}},
         nullptr,
         's',
         {"failed||0|false"},
         {}},
        {"2fa_required: session_id echoed with the code",
         {QJsonObject{{"type", "2fa_required"}, {"session_id", longId}, {"message", "Code?"}}},
         [](NGFWAuthorization& engine) { engine.send2FACredits("123456"); },
         's',
         {"requested2FACode|Code?"},
         {}},
        {"sso challenge: computer_name",
         {QJsonObject{{"type", "sso"}, {"status", "challenge"}, {"computer_name", QString(200 * 1024, u'n')}}},
         nullptr,
         'n',
         {"failed|SSO authorization protocol is broken|0|false"},
         {"requestToken|"}},
        {"sso in_progress: access_token",
         {QJsonObject{{"type", "sso"}, {"status", "in_progress"}, {"access_token", QString(200 * 1024, u'k')}}},
         nullptr,
         'k',
         {"requestToken||" + QString::number(200 * 1024)},
         {"failed|"}},
        {"a type the agent does not know",
         {QJsonObject{{"type", QString(200 * 1024, u'y')}, {"message", "?"}}},
         nullptr,
         'y',
         {},
         {}},
        {"ztna_check failed: session_id",
         {QJsonObject{{"type", "ztna_check"}, {"success", false}, {"session_id", longId}}},
         nullptr,
         's',
         {"failed|ZTNA check failed|0|false"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        events.clear();
        SetUp();
        NGFWAuthorization* e = engine.get();
        QObject::connect(e, &NGFWAuthorization::welcomeUrlReceived, e,
                         [this](const std::string& url) { events << "welcome|" + QString::fromStdString(url); });
        QObject::connect(
            e, &NGFWAuthorization::requestToken, e, [this](const std::string& domain, const std::string& token) {
                // The token's length only: it is the same whole or not at all.
                events << QString("requestToken|%1|%2").arg(QString::fromStdString(domain)).arg(token.size());
            });
        auto& transport = untilAuthorizeSent();
        for (const auto& message : c.frames) {
            transport.receive(frame(message));
        }
        if (c.after) {
            c.after(*engine);
        }
        QCoreApplication::processEvents();
        for (const auto& expected : c.expected) {
            EXPECT_TRUE(events.contains(expected)) << expected.left(200).toStdString() << "\n" << dump();
        }
        for (const auto& absent : c.absent) {
            EXPECT_EQ(count(absent), 0) << absent.toStdString() << "\n" << dump();
        }
        // A line that shows a whole message cuts it at the message cap; any other line that shows the text
        // cuts the text at the gateway-text cap.
        const std::string run(runMarker, c.run);
        for (const auto* lines : {log.get(), &statesLog}) {
            for (const auto& line : lines->texts()) {
                EXPECT_LE(line.size(), maxLoggedMessage + ownWords) << line.substr(0, 200);
                if (line.find(run) != std::string::npos && line.find('{') == std::string::npos) {
                    EXPECT_LE(line.size(), StringHelper::maxGatewayText + ownWords) << line.substr(0, 200);
                }
            }
        }
    }
}

// Welcome URLs of ordinary lengths (a signed token in the query is common) up to the bound are opened whole; one
// that does not fit is not opened, and the log says so once in a short line: cutting it would open another page.
TEST_F(OfflineEngine, WelcomeUrlsUpToTheBoundAreOpenedAndLongerOnesNotWithOneWarning) {
    const QString head = "https://portal.test/welcome?token=";
    for (const qsizetype size : {qsizetype{1100}, qsizetype{2000}, qsizetype(NGFWAuthorization::maxWelcomeUrlBytes),
                                 qsizetype(NGFWAuthorization::maxWelcomeUrlBytes) + 1}) {
        SCOPED_TRACE(size);
        TearDown();
        events.clear();
        SetUp();
        std::vector<std::string> opened;
        QObject::connect(engine.get(), &NGFWAuthorization::welcomeUrlReceived, engine.get(),
                         [&](const std::string& url) { opened.push_back(url); });
        auto& transport = untilAuthorizeSent();
        const QString url = head + QString(size - head.size(), u'c');
        transport.receive(frame(QJsonObject{
            {"type", "auth_state"}, {"authorized", true}, {"connection_type", "agent_eth"}, {"welcome_url", url}}));
        QCoreApplication::processEvents();
        EXPECT_EQ(count("dataPlaneCompleted"), 1) << dump();
        const bool fits = size <= qsizetype(NGFWAuthorization::maxWelcomeUrlBytes);
        EXPECT_EQ(opened, fits ? std::vector<std::string>{url.toStdString()} : std::vector<std::string>{});
        int warnings = 0;
        for (const auto& line : log->lines()) {
            EXPECT_LE(line.text.size(), maxLoggedMessage + ownWords);
            warnings += line.level == spdlog::level::warn &&
                        line.text == fmt::format("The welcome URL of {} bytes is longer than the {} a URL may have: "
                                                 "it is not opened",
                                                 url.size(), NGFWAuthorization::maxWelcomeUrlBytes);
        }
        EXPECT_EQ(warnings, fits ? 0 : 1) << dump();
    }
}

} // namespace
} // namespace offline
