#include "ServiceLab.h"
#include "WaitFor.h"
#include "platform/Registry.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QTest>
#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

using tavro::test::ServiceLab;
using tavro::test::waitFor;
namespace state = platform::services::state;

namespace {

QString binary(const QString& relative) {
    return qEnvironmentVariable("TAVRO_BINARY_DIR") + "/" + relative;
}

// The posture messages of the transcript the gateway wrote, in the direction asked for ("out": to the agent).
int postureFrames(const QString& transcript, const QString& direction) {
    QFile file(transcript);
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    int count = 0;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        count += event.value("event") == "frame" && event.value("dir") == direction &&
                 event.value("message").toObject().value("type") == "ztna";
    }
    return count;
}

class PostureStopTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the service lab needs root";
        }
        lab = std::make_unique<ServiceLab>();
    }
    void TearDown() override {
        if (gateway.state() != QProcess::NotRunning) {
            gateway.terminate();
            if (!gateway.waitForFinished(10000)) {
                gateway.kill();
                gateway.waitForFinished();
            }
        }
        lab.reset();
    }

    std::unique_ptr<ServiceLab> lab;
    QProcess gateway;
};

} // namespace

// A gateway's posture request names one registry path of 40,000 parts (passed over at once) and then thousands of
// legal lookups in a key of many values (minutes of reading); the service is stopped while it reads them. The
// collection is cancelled, the process ends, and the service starts again: a collection that only ended at the end
// of its path kept the stopped service's process alive, and every start was refused.
TEST_F(PostureStopTest, AStopDuringALongPostureCollectionEndsTheProcessAndTheServiceStartsAgain) {
    {
        auto big = platform::openRegistryPath("HKEY_LOCAL_MACHINE\\SOFTWARE\\PostureBig");
        for (int i = 0; i < 20000; ++i) {
            big->setValue(QStringLiteral("V%1").arg(i), 1);
        }
    }
    QString deep = "HKEY_LOCAL_MACHINE";
    for (int i = 0; i < 40000; ++i) {
        deep += "\\K";
    }
    QJsonArray paths{deep + "\\V"};
    while (paths.size() < 4001) {
        paths.append(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\PostureBig\\V%1").arg(paths.size()));
    }
    const QJsonObject posture{{"type", "ztna"}, {"test_list", QJsonArray{"registry"}}, {"reg_key_list", paths}};

    // The service takes the throw-away gateway's certificate: it runs with its checks switched off.
    lab->putProgramFile("TavroServiceUnchecked",
                        QByteArray("#!/bin/sh\nexec \"$(dirname \"$0\")/TavroService\" --ignore-ssl-errors\n"), true);
    ASSERT_EQ(lab->scm({"install", "TavroService",
                        QString::fromStdString((lab->programDir() / "TavroServiceUnchecked").string())})
                  .exitCode,
              0);
    ASSERT_TRUE(lab->runSupervisor());
    ASSERT_EQ(lab->service({"--start"}).exitCode, 0);
    ASSERT_TRUE(lab->waitForState(state::Running));
    ASSERT_TRUE(lab->waitForClients());

    const QString ns = QString::fromStdString(lab->networkNamespace());
    ASSERT_EQ(QProcess::execute("ip", {"-n", ns, "link", "set", "lo", "up"}), 0);
    const QString transcript = QString::fromStdString((lab->stateDir() / "transcript.jsonl").string());
    const QString config = QString::fromStdString((lab->stateDir() / "gateway.json").string());
    const QJsonArray steps{QJsonObject{{"expect", "version"}},
                           QJsonObject{{"send", QJsonObject{{"type", "update"}, {"need_update", false}}}},
                           QJsonObject{{"branch", QJsonObject{{"*", QJsonObject{{"steps", QJsonArray()}}}}}},
                           QJsonObject{{"send", QJsonObject{{"type", "auth_state"},
                                                            {"authorized", true},
                                                            {"hip_required", true},
                                                            {"auth_token", "tok"},
                                                            {"session_id", "posture-stop"},
                                                            {"connection_type", "agent_udp"}}}},
                           QJsonObject{{"send", posture}},
                           QJsonObject{{"expect", "ztna"}}};
    {
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{{"transcript", transcript}, {"steps", steps}}).toJson());
    }
    gateway.start("ip", {"netns", "exec", ns, binary("tools/test-gateway/tavro-test-gateway"), "--config", config});
    ASSERT_TRUE(gateway.waitForStarted());
    ASSERT_TRUE(waitFor([&] { return gateway.readAllStandardOutput().contains("ready"); }, 15000))
        << gateway.readAllStandardError().toStdString();

    // The user's client asks for the connection and stays connected.
    QLocalSocket client;
    client.connectToServer(QString::fromStdString((lab->stateDir() / "pipes" / "Tavro").string()));
    ASSERT_TRUE(client.waitForConnected(10000));
    client.write(R"({"message_type": 15, "ngfw_host": "127.0.0.1", "login": "alice", "password": "x"})"
                 "\n");
    ASSERT_TRUE(waitFor([&] { return postureFrames(transcript, "out") == 1; }, 60000))
        << gateway.readAllStandardError().toStdString();
    // The collection runs: no report yet.
    QTest::qWait(1000);
    ASSERT_EQ(postureFrames(transcript, "in"), 0);

    const auto running = lab->record();
    ASSERT_TRUE(running);
    const pid_t pid = static_cast<pid_t>(running->processId);
    ASSERT_EQ(lab->service({"--stop"}).exitCode, 0);
    EXPECT_TRUE(lab->waitForState(state::Stopped, 0, 20000)) << "the stopped service's process is still there";
    EXPECT_TRUE(waitFor([pid] { return ::kill(pid, 0) != 0; }, 5000));
    client.abort();

    const auto started = lab->service({"--start"});
    EXPECT_EQ(started.exitCode, 0) << started.err;
    EXPECT_TRUE(lab->waitForState(state::Running, static_cast<uint32_t>(pid)));
    EXPECT_TRUE(lab->waitForClients());
}
