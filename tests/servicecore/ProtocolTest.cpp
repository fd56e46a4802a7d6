#include "CustomConfig/Config.h"
#include "CustomConfig/ConfigStorage.h"
#include "LogBudget.h"
#include "LogCapture.h"
#include "ServiceCore/ClientConnection.h"
#include "ServiceCore/TavroService.h"
#include "ServiceFixture.h"
#include "StringHelper.h"
#include "WaitFor.h"
#include "Windows/RegistryHelper.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using servicecore_test::Client;
using tavro::test::LogCapture;

namespace {

// A started service with one greeted client.
class Protocol : public servicecore_test::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        startService();
        client = std::make_unique<Client>();
        ASSERT_TRUE(client->waitForCount(5, 1));
        greeting = client->all().size();
    }
    void TearDown() override {
        client.reset();
        ServiceFixture::TearDown();
    }

    // The replies to one request: everything that arrives before the reply to a marker request sent behind it.
    std::vector<QJsonObject> repliesTo(const QByteArray& line) {
        const size_t before = client->all().size();
        const int markers = client->count(35);
        client->sendRaw(line + "\n");
        client->send({{"message_type", 35}});
        EXPECT_TRUE(client->waitForCount(35, markers + 1));
        const auto all = client->all();
        return std::vector<QJsonObject>(all.begin() + static_cast<long>(before), all.end() - 1);
    }

    std::unique_ptr<Client> client;
    size_t greeting = 0;
};

const QJsonObject wrongRequest{{"message_type", 28}, {"level", 2}, {"message", "Wrong request"}};

} // namespace

TEST_F(Protocol, TypesAreReadAsNumbersTruncatedAndCheckedForRange) {
    const struct {
        const char* line;
        std::vector<QJsonObject> replies;
    } cases[] = {
        {R"({"message_type": 10.9})", {{{"message_type", 14}, {"message", "error"}}}},
        {R"({"message_type": -0.5, "x": 1})", {wrongRequest}},
        {R"({"message_type": "10"})", {}},
        {R"({"no_type": 10})", {}},
        {R"({"message_type": null})", {}},
        {R"({"message_type": 0})", {wrongRequest}},
        {R"({"message_type": 21})", {wrongRequest}},
        {R"({"message_type": 28})", {wrongRequest}},
        {R"({"message_type": 42})", {wrongRequest}},
        {R"({"message_type": 43})", {wrongRequest}},
        {R"({"message_type": -1})", {wrongRequest}},
        {R"({"message_type": 1e300})", {wrongRequest}},
        {R"({"message_type": -1e300})", {wrongRequest}},
        {R"({"message_type": 4294967306})", {wrongRequest}}, // 10 beyond 2^32: no wrap-around to 10
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repliesTo(c.line), c.replies) << c.line;
    }
}

TEST_F(Protocol, InvalidConfigurationIsAnsweredWithItsErrorsAndNothingIsStored) {
    const auto replies = repliesTo(R"({"message_type": 7.9, "message": {}})");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].value("message_type").toInt(), 11);
    EXPECT_EQ(replies[0].value("message").toString().toStdString(),
              R"({"errors": [Expected key "profiles" is missing, Expected key "gui_client_options" is missing]})");
    EXPECT_FALSE(CustomConfig::ConfigStorage(TAVRO_PRODUCT_VERSION).load("customConfig").isValid());
    EXPECT_EQ(repliesTo(R"({"message_type": 9})"),
              (std::vector<QJsonObject>{{{"message_type", 13}, {"message", R"({"default_config": true})"}}}));
}

TEST_F(Protocol, DefaultFormRoundTrip) {
    EXPECT_EQ(repliesTo(R"({"message_type": 7, "message": {"default_config": true}})"),
              (std::vector<QJsonObject>{{{"message_type", 11}, {"message", "ok"}}}));
    const QString stored = CustomConfig::ConfigStorage(TAVRO_PRODUCT_VERSION).load("customConfig").toString();
    EXPECT_EQ(QJsonDocument::fromJson(stored.toUtf8()).object(), (QJsonObject{{"default_config", true}}));
    EXPECT_TRUE(CustomConfig::Config(stored.toUtf8(), true).errors().empty());
    EXPECT_EQ(repliesTo(R"({"message_type": 9})"),
              (std::vector<QJsonObject>{{{"message_type", 13}, {"message", R"({"default_config": true})"}}}));
    EXPECT_EQ(repliesTo(R"({"message_type": 10})"),
              (std::vector<QJsonObject>{{{"message_type", 14}, {"message", QJsonObject{{"default_config", true}}}}}));

    // A reset removes it; a second reset finds nothing.
    EXPECT_EQ(repliesTo(R"({"message_type": 8})"),
              (std::vector<QJsonObject>{{{"message_type", 12}, {"message", "ok"}}}));
}

TEST_F(Protocol, LoggingVersionAndDeviceRequests) {
    const struct {
        const char* line;
        std::vector<QJsonObject> replies;
    } cases[] = {
        {R"({"message_type": 34, "log_level": "Debug"})", {}},
        {R"({"message_type": 34, "log_level": "debug"})", {{{"message_type", 34}, {"message", "debug"}}}},
        {R"({"message_type": 36, "value": false})", {{{"message_type", 36}, {"message", "Log to file: disabled"}}}},
        {R"({"message_type": 25, "company_name": "Tavro", "version_major": 22, "version_minor": 0,
             "version_patch": 1327})",
         {}},
        {R"({"message_type": 25, "company_name": "Tavro", "version_major": 22, "version_minor": 0,
             "version_patch": 1326})",
         {{{"message_type", 3}, {"client_command", QJsonArray()}}}},
        {R"({"message_type": 25, "company_name": "Other", "version_major": 22, "version_minor": 0,
             "version_patch": 1327})",
         {{{"message_type", 3}, {"client_command", QJsonArray()}}}},
        {R"({"message_type": 8})", {{{"message_type", 12}, {"message", "error"}}}},
        {R"({"message_type": 23, "device_vpn_config_object": {"host": "dev.corp.example", "enabled": true}})",
         {{{"message_type", 2},
           {"device_vpn_config_object", QJsonObject{{"host", "dev.corp.example"}, {"enabled", true}}}}}},
        {R"({"message_type": 24})",
         {{{"message_type", 2},
           {"device_vpn_config_object", QJsonObject{{"host", "dev.corp.example"}, {"enabled", true}}}}}},
    };
    for (const auto& c : cases) {
        std::string line = c.line;
        std::replace(line.begin(), line.end(), '\n', ' ');
        EXPECT_EQ(repliesTo(QByteArray::fromStdString(line)), c.replies) << c.line;
    }
}

namespace {

// The numbers of the count lines of faulty requests, summed.
long long countedFaults(const LogCapture& log) {
    const std::string tail = " further faulty requests of the client were not logged one by one";
    long long sum = 0;
    for (const auto& line : log.lines()) {
        if (line.text.size() > tail.size() && line.text.ends_with(tail)) {
            sum += std::stoll(line.text.substr(0, line.text.size() - tail.size()));
        }
    }
    return sum;
}

// The faulty requests logged one by one (the budget's notices that counting begins and of the count are no
// request's lines).
int faultLines(const LogCapture& log) {
    int count = 0;
    for (const auto& line : log.lines()) {
        count += line.level >= spdlog::level::warn && line.text.find("further ones are counted") == std::string::npos &&
                 line.text.find("not logged one by one") == std::string::npos;
    }
    return count;
}

// No line comes back within a test: what passes is the burst.
LogBudget::Figures burstOnly(std::chrono::milliseconds window) {
    LogBudget::Figures figures;
    figures.refill = std::chrono::hours(1);
    figures.window = window;
    return figures;
}

} // namespace

// A client that sends faulty requests in a loop costs the service's log a few lines, then a count once the budget's
// window ends, not a line each (they would push the service's own history out of its log); each is still answered
// as before.
TEST_F(Protocol, FaultyRequestsInALoopCostTheLogAFewLinesAndACount) {
    LogBudget::shared().reset(burstOnly(std::chrono::seconds(3)));
    LogCapture log("ClientConnection");
    const QByteArray faults[] = {R"({"message_type": "x"})", R"({"message_type": 34, "log_level": "x"})"};
    constexpr int rounds = 600;
    QByteArray bytes;
    for (int i = 0; i < rounds; ++i) {
        for (const auto& fault : faults) {
            bytes += fault + "\n";
        }
    }
    const int markers = client->count(35);
    client->sendRaw(bytes);
    client->send({{"message_type", 35}});
    ASSERT_TRUE(client->waitForCount(35, markers + 1, 60000));
    EXPECT_EQ(faultLines(log), ClientConnection::loggedFaultsPerClient);
    // Said at the level of the lines it sums up.
    EXPECT_TRUE(log.contains(spdlog::level::warn, "The client has sent 32 faulty requests: further ones are counted, "
                                                  "not logged one by one"));
    client.reset();
    const long long expected = 2 * rounds - ClientConnection::loggedFaultsPerClient;
    EXPECT_TRUE(tavro::test::waitFor(
        [&] {
            LogBudget::shared().sweep();
            return countedFaults(log) == expected;
        },
        10000))
        << countedFaults(log) << " of " << expected;
    EXPECT_EQ(faultLines(log), ClientConnection::loggedFaultsPerClient);
}

// The budget for faulty requests belongs to the account behind the client: connecting again does not renew it, and
// another account has its own.
TEST_F(Protocol, TheFaultBudgetIsTheAccountsAcrossItsConnections) {
    LogBudget::shared().reset(burstOnly(std::chrono::hours(1)));
    LogCapture log("ClientConnection");
    const auto faultsFrom = [&](Client& from) {
        const int before = faultLines(log);
        QByteArray bytes;
        for (int i = 0; i < 40; ++i) {
            bytes += R"({"message_type": "x"})"
                     "\n";
        }
        const int markers = from.count(35);
        from.sendRaw(bytes);
        from.send({{"message_type", 35}});
        EXPECT_TRUE(from.waitForCount(35, markers + 1));
        return faultLines(log) - before;
    };
    EXPECT_EQ(faultsFrom(*client), ClientConnection::loggedFaultsPerClient);
    for (int again = 0; again < 2; ++again) {
        client.reset();
        // Refused while the service has not yet seen the last one go.
        bool greeted = false;
        for (int attempt = 0; attempt < 20 && !greeted; ++attempt) {
            client = std::make_unique<Client>();
            greeted = client->waitForCount(5, 1, 1000);
        }
        ASSERT_TRUE(greeted);
        EXPECT_EQ(faultsFrom(*client), 0) << "connection " << again + 2;
    }

    // Another account's connection, on a socket of the test's own.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "another account's client needs root";
    }
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    ::chmod(folder.path().toLocal8Bit().constData(), 0777);
    QLocalServer server;
    server.setSocketOptions(QLocalServer::WorldAccessOption);
    ASSERT_TRUE(server.listen(folder.filePath("other")));
    const std::string path = server.fullServerName().toStdString();
    // An account of the machine has a party of its own; every uid that is no account (a subordinate uid any user
    // may map) shares one, so that many of them renew nothing.
    struct Peer {
        uid_t uid;
        std::string party;
        int taken;
    };
    constexpr uid_t nobody = 65534;
    constexpr uid_t unmapped = 2147483653U;
    const Peer peers[] = {{nobody, LogBudget::accountParty(nobody), ClientConnection::loggedFaultsPerClient},
                          {unmapped, LogBudget::strangerParty(), ClientConnection::loggedFaultsPerClient},
                          {unmapped + 1, LogBudget::strangerParty(), 0}};
    for (const Peer& peer : peers) {
        SCOPED_TRACE(peer.uid);
        int release[2];
        ASSERT_EQ(::pipe(release), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(release[1]);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof address.sun_path - 1));
            char wait = 0;
            const bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(peer.uid) == 0 && ::setuid(peer.uid) == 0 &&
                            fd >= 0 &&
                            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                            ::read(release[0], &wait, 1) >= 0;
            ::_exit(ok ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        ::close(release[0]);
        const bool accepted = server.waitForNewConnection(10000);
        QLocalSocket* socket = accepted ? server.nextPendingConnection() : nullptr;
        int taken = -1;
        if (socket != nullptr) {
            ClientConnection other(socket, nullptr);
            EXPECT_EQ(other.logParty(), peer.party);
            taken = 0;
            for (int i = 0; i < 40; ++i) {
                taken += other.mayLogFault() ? 1 : 0;
            }
        }
        ::close(release[1]);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(accepted);
        EXPECT_EQ(taken, peer.taken);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

TEST_F(Protocol, SecretsAreMaskedInTheLogAndTheIdentityComesFromTheKernel) {
    LogCapture log("ClientConnection");
    repliesTo(R"({"message_type": 15, "ngfw_host": "gw", "login": "alice", "password": "secret"})");
    repliesTo(R"({"message_type": 41, "cert": "PEM", "private_key": "KEYTEXT", "token": "tok", "2fa_code": "1234"})");
    EXPECT_FALSE(log.mentions("secret"));
    EXPECT_FALSE(log.mentions("KEYTEXT"));
    EXPECT_FALSE(log.mentions("\"tok\""));
    EXPECT_FALSE(log.mentions("\"1234\""));
    EXPECT_TRUE(log.mentions(R"("password":"******")"));

    repliesTo(R"({"message_type": 20, "user_sid": "S-1-5-21-1-2-3-1001", "user_session_id": 7})");
    EXPECT_EQ(RegistryHelper::instance()->getUserSidFromStore(), "S-1-5-18");
    EXPECT_TRUE(log.mentions("Client claims SID S-1-5-21-1-2-3-1001 session 7"));
    repliesTo(R"({"message_type": 18})");
    EXPECT_EQ(RegistryHelper::instance()->getUserSidFromStore(), "");
}

TEST_F(Protocol, LongLinesArriveWholeAndEndlessOnesCloseTheConnection) {
    // 1 MiB of configuration in small pieces: no complaint, one reply.
    QByteArray big = R"({"message_type": 7, "message": {"pad": ")" + QByteArray(1024 * 1024, 'p') + "\"}}\n";
    const int before = client->count(11);
    for (qsizetype at = 0; at < big.size(); at += 4096) {
        client->sendRaw(big.mid(at, 4096));
        QCoreApplication::processEvents();
    }
    EXPECT_TRUE(client->waitForCount(11, before + 1));
    EXPECT_FALSE(client->disconnected());

    // 5 MiB without a line feed: the connection goes, the service stays.
    std::thread writer([fd = static_cast<int>(client->socket().socketDescriptor())] {
        const QByteArray chunk(64 * 1024, 'x');
        for (int i = 0; i < 80;) {
            const auto n = ::send(fd, chunk.constData(), static_cast<size_t>(chunk.size()), MSG_NOSIGNAL);
            if (n > 0) {
                ++i; // partial pieces are fine: only the amount without a line feed matters
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, 10000) <= 0) {
                    return;
                }
            } else {
                return;
            }
        }
    });
    EXPECT_TRUE(tavro::test::waitFor([&] { return client->disconnected(); }, 20000));
    writer.join();
    Client next;
    EXPECT_TRUE(next.waitForCount(5, 1));
}

TEST_F(Protocol, TheClientsLanguageTranslatesTheServicesTexts) {
    LogCapture log("TavroService");
    const struct {
        const char* locale;
        const char* disconnected;
        const char* wrong;
    } cases[] = {
        {"ru_RU", "Отключено", "Неверный запрос"},
        {"en_GB", "Disconnected", "Wrong request"}, // English needs no catalogue, and drops the Russian one
        {"ru_RU", "Отключено", "Неверный запрос"},
        {"de_DE", "Disconnected", "Wrong request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        const auto replies = repliesTo(QByteArray(R"({"message_type": 22, "locale": ")") + c.locale + "\"}");
        EXPECT_EQ(replies,
                  (std::vector<QJsonObject>{{{"message_type", 27}, {"state", 0}, {"message", c.disconnected}}}));
        EXPECT_EQ(repliesTo(R"({"message_type": 0})"),
                  (std::vector<QJsonObject>{{{"message_type", 28}, {"level", 2}, {"message", c.wrong}}}));
    }
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Unable to get translation. Current client locale: de_DE"));
}

namespace {

// The whole length that a line's cut mark tells, or 0 for a line without one.
std::size_t cutTotal(const std::string& line) {
    const std::string opening = "[cut, ";
    const auto at = line.rfind(opening);
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + opening.size()));
}

// The service's own messages to the client: the texts from outside in them were cut where they came in, so the
// line may take what a record may.
bool showsOwnMessage(const std::string& line) {
    return line.starts_with("Sending message to Client: ") ||
           line.starts_with("DeviceVPN configuration has been sent to the client: ");
}

std::size_t maxShown(const std::string& line) {
    return showsOwnMessage(line) ? LogBudget::maxRecordBytes : StringHelper::maxGatewayText;
}

} // namespace

// Every text a request carries, 40,000 quotes long (each stored six bytes long by the event log): each line that
// shows it, or the whole request, shows about a kibibyte of it and tells how long it was; a reply shows no more
// than a record may hold.
TEST_F(Protocol, EveryLineShowsAboutAKibibyteOfAClientsText) {
    const QString quotes(40000, u'"');
    LogCapture connectionLog("ClientConnection");
    LogCapture serviceLog("TavroService");
    LogCapture translatorLog("AgentTranslator");
    LogCapture configLog("JsonConfig");
    LogCapture requestsLog("ThirdFactorRequests");
    const std::vector<const LogCapture*> logs = {&connectionLog, &serviceLog, &translatorLog, &configLog, &requestsLog};
    const struct {
        QJsonObject request;
        // Where a line shows the text, and how that line begins.
        std::vector<std::pair<const LogCapture*, std::string>> lines;
    } cases[] = {
        {{{"message_type", 20}, {"user_sid", quotes}, {"user_session_id", 7}},
         {{&connectionLog, "Client claims SID "}}},
        {{{"message_type", 22}, {"locale", quotes}},
         {{&serviceLog, "Unable to get translation. Current client locale: "},
          {&translatorLog, "FAILED Load translation: Current system locale: "}}},
        {{{"message_type", 34}, {"log_level", quotes}}, {{&connectionLog, "Cannot parse LogLevel from string "}}},
        {{{"message_type", 25}, {"company_name", quotes}, {"version_major", 22}},
         {{&connectionLog, "Client version is: "}}},
        // The configuration's error names the key, and the reply carries the error.
        {{{"message_type", 7}, {"message", QJsonObject{{quotes, 1}}}},
         {{&configLog, "Unexpected key: "}, {&connectionLog, "Sending message to Client: "}}},
        {{{"message_type", 23}, {"device_vpn_config_object", QJsonObject{{"host", quotes}}}},
         {{&serviceLog, "Received DeviceVPN configuration from the client: "},
          {&connectionLog, "DeviceVPN configuration has been sent to the client: "}}},
        {{{"message_type", 39}, {"output_path", "/nonexistent/" + quotes}},
         {{&requestsLog, "The request could not be written to "}, {&connectionLog, "Sending message to Client: "}}},
    };
    // What a line adds to the text it shows, at most.
    constexpr std::size_t ownWords = 128;
    for (const auto& c : cases) {
        const int type = c.request.value("message_type").toInt();
        SCOPED_TRACE(type);
        std::vector<std::size_t> before;
        for (const auto* log : logs) {
            before.push_back(log->lines().size());
        }
        // The marker behind the request asks for the configuration: a reset of the level would hide the debug lines.
        const int markers = client->count(13);
        client->send(c.request);
        client->send({{"message_type", 9}});
        ASSERT_TRUE(client->waitForCount(13, markers + 1));

        auto expected = c.lines;
        expected.emplace_back(&connectionLog, "Received message from Client: ");
        for (const auto& [log, start] : expected) {
            const std::size_t from =
                before[static_cast<std::size_t>(std::find(logs.begin(), logs.end(), log) - logs.begin())];
            const auto lines = log->texts();
            const auto line = std::find_if(lines.begin() + static_cast<long>(from), lines.end(),
                                           [&](const std::string& text) { return text.starts_with(start); });
            ASSERT_NE(line, lines.end()) << start;
            EXPECT_LE(line->size(), maxShown(*line) + ownWords) << line->substr(0, 200);
            EXPECT_GE(cutTotal(*line), static_cast<std::size_t>(quotes.size())) << line->substr(0, 200);
        }
    }
    for (const auto* log : logs) {
        for (const auto& line : log->texts()) {
            EXPECT_LE(line.size(), maxShown(line) + ownWords) << line.substr(0, 200);
        }
    }
}

// The service's own messages to the client are shown whole up to what a record may hold: an administrator's
// configuration of five profiles (1,275 bytes) and a device profile longer than a kibibyte are not cut in the
// lines of the replies that carry them.
TEST_F(Protocol, TheServicesOwnMessagesAreShownWholeUpToARecordsBound) {
    QJsonArray profiles;
    for (int i = 1; i <= 5; ++i) {
        profiles.append(QJsonObject{
            {"id", QStringLiteral("{%1-1111-1111-1111-111111111111}").arg(QString(8, QChar(u'0' + i)))},
            {"name", QStringLiteral("Head office, building %1").arg(i)},
            {"source", "json"},
            {"profile_options", QJsonObject{{"autoselect", i == 1}, {"autoconnect", false}}},
            {"data",
             QJsonObject{{"type", "sso"}, {"server", QStringLiteral("gateway%1.corp.example").arg(QChar(u'a' + i))}}}});
    }
    const QJsonObject config{{"gui_client_options", QJsonObject{}}, {"profiles", profiles}};
    // What the device profile carries is the host alone: a long one stands for a long profile.
    const QString host = QString(1100, u'h') + ".corp.example";
    LogCapture log("ClientConnection");
    // The marker behind each request asks for the configuration: a reset of the level would hide the debug lines.
    const auto handled = [&](const QJsonObject& request) {
        const int markers = client->count(13);
        client->send(request);
        client->send({{"message_type", 9}});
        return client->waitForCount(13, markers + 1);
    };
    const int stored = client->count(11);
    ASSERT_TRUE(handled({{"message_type", 7}, {"message", config}}));
    ASSERT_EQ(client->count(11), stored + 1);
    const auto all = client->all();
    const auto answer = std::find_if(all.rbegin(), all.rend(),
                                     [](const QJsonObject& reply) { return reply.value("message_type") == 11; });
    ASSERT_EQ(answer->value("message").toString(), "ok") << QJsonDocument(*answer).toJson().toStdString();
    const struct {
        QJsonObject request;
        std::string start;
        std::string carried; // the end of what the reply carries
    } cases[] = {
        {{{"message_type", 10}}, "Sending message to Client: ", "gatewayf.corp.example"},
        {{{"message_type", 23}, {"device_vpn_config_object", QJsonObject{{"host", host}, {"enabled", false}}}},
         "DeviceVPN configuration has been sent to the client: ",
         host.toStdString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        const std::size_t before = log.lines().size();
        ASSERT_TRUE(handled(c.request));
        const auto lines = log.texts();
        const auto line = std::find_if(lines.begin() + static_cast<long>(before), lines.end(),
                                       [&](const std::string& text) { return text.starts_with(c.start); });
        ASSERT_NE(line, lines.end());
        EXPECT_GT(line->size(), StringHelper::maxGatewayText + c.start.size()) << *line;
        EXPECT_NE(line->find(c.carried), std::string::npos) << *line;
        EXPECT_EQ(cutTotal(*line), 0u) << *line;
    }
}
