#include "ApplicationLock.h"
#include "ClientRun.h"
#include "Ipc/LocalSocketName.h"
#include "Ipc/PipeServer.h"
#include "ProgramSide.h"
#include "ScriptedService.h"
#include "StateDirFixture.h"
#include "WaitFor.h"
#include "platform/Registry.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QScopeGuard>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <pwd.h>
#include <unistd.h>

const ProgramSide thisProgramSide = ProgramSide::Client;

namespace {

using tavro::test::ScriptedService;

QJsonObject reply(int type, QJsonObject keys = {}) {
    keys.insert("message_type", type);
    return keys;
}

class CommandLineClient : public tavro::test::StateDirFixture {
protected:
    void SetUp() override {
        StateDirFixture::SetUp();
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the client accepts only a service running as root";
        }
        ASSERT_TRUE(m_runner.valid() && m_work.isValid());
        // nobody must reach the socket and the registry.
        QFile::setPermissions(QString::fromStdString(stateDir().string()),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                  QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
        qputenv("XDG_RUNTIME_DIR", m_runner.runtimeDir().toLocal8Bit());
    }

    ClientRunner::Result run(const QStringList& args, int timeoutMs = programLimitMs) {
        return m_runner.run(QStringList{"--log-to-stderr"} + args, false, timeoutMs);
    }

    QString file(const QString& name, const QByteArray& content) {
        const QString path = m_work.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        return path;
    }

    ClientRunner m_runner;
    QTemporaryDir m_work;
};

TEST_F(CommandLineClient, SendsTheRequestBetweenUserSidAndVersionAndEndsWithTheReply) {
    ScriptedService service;
    ASSERT_TRUE(service.start());
    service.setReplies(10, {reply(14, {{"message", QJsonObject{{"default_config", true}}}})});
    const auto result = run({"--print-json-config"});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_TRUE(result.err.contains("JSON config: {\"default_config\":true}")) << result.err.toStdString();
    const QList<int> expected{20, 10, 25, 22, 9};
    EXPECT_EQ(service.receivedTypes().mid(0, 5), expected);
    const QJsonObject version = service.received().value(2);
    EXPECT_EQ(version.value("company_name").toString(), "Tavro");
    EXPECT_EQ(version.value("version_patch").toInt(), 1327);
}

struct ReplyCase {
    const char* name;
    QStringList args;
    int requestType;
    QJsonObject reply;
    int exitCode;
    const char* stdoutText; // a fragment, or empty
    const char* stderrText;
};

class ReplyTable : public CommandLineClient, public testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTable, ReplyGivesTheExitCode) {
    const ReplyCase& c = GetParam();
    ScriptedService service;
    ASSERT_TRUE(service.start());
    service.setReplies(c.requestType, {c.reply});
    QStringList args = c.args;
    if (args.contains("CONFIG")) {
        args.replace(args.indexOf("CONFIG"), file("config.json", R"({"default_config": true})"));
    }
    const auto result = run(args);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err.toStdString();
    EXPECT_TRUE(result.out.contains(c.stdoutText)) << result.out.toStdString();
    EXPECT_TRUE(result.err.contains(c.stderrText)) << result.err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cli, ReplyTable,
    testing::Values(
        ReplyCase{"SetConfigOk",
                  {"--set-json-config", "CONFIG"},
                  7,
                  reply(11, {{"message", "ok"}}),
                  0,
                  "",
                  "Setting JSON config: ok"},
        ReplyCase{"SetConfigRefused",
                  {"--set-json-config", "CONFIG"},
                  7,
                  reply(11, {{"message", "{\"errors\": [bad]}"}}),
                  1,
                  "",
                  "Setting JSON config: {\"errors\": [bad]}"},
        ReplyCase{"ResetConfigError",
                  {"--reset-json-config"},
                  8,
                  reply(12, {{"message", "error"}}),
                  1,
                  "",
                  "Reseting JSON config: error"},
        ReplyCase{"PrintConfigNothingStored",
                  {"--print-json-config"},
                  10,
                  reply(14, {{"message", "error"}}),
                  0,
                  "",
                  "JSON config: error"},
        ReplyCase{"DeviceVpn",
                  {"--print-devicevpn-config"},
                  24,
                  reply(2, {{"device_vpn_config_object", QJsonObject{{"enabled", true}, {"host", "gw"}}}}),
                  0,
                  "",
                  "DeviceVpn config: {\"enabled\":true,\"host\":\"gw\"}"},
        ReplyCase{"SetLogLevel",
                  {"--set-log-level", "debug"},
                  34,
                  reply(34, {{"message", "debug"}}),
                  0,
                  "",
                  "Setting log level debug"},
        ReplyCase{"AutoModeOk",
                  {"--reset-to-auto-mode"},
                  37,
                  reply(38, {{"message", "3FA mode changed to auto."}, {"status", true}}),
                  0,
                  "\n3FA mode changed to auto.\n",
                  ""},
        ReplyCase{"AutoModeRefused",
                  {"--reset-to-auto-mode"},
                  37,
                  reply(38, {{"message", "Cannot set auto, already installed"}, {"status", false}}),
                  1,
                  "",
                  "\nCannot set auto, already installed\n"},
        ReplyCase{"CollectFailed",
                  {"--collect", "."},
                  31,
                  reply(32, {{"status", "error"}, {"code", 3}, {"message", "Diagnostics collection failed: x"}}),
                  3,
                  "",
                  "Diagnostics collection failed: x"},
        ReplyCase{"UnknownOption", {"--nosuch"}, 99, reply(0), 1, "", "TavroClient: Unknown option 'nosuch'."},
        ReplyCase{"UndefinedReply", {"--print-json-config"}, 10, reply(21), 1, "", "Undefined message type UserName"},
        ReplyCase{"NoReplyWithin2s",
                  {"--print-json-config"},
                  99,
                  reply(0),
                  1,
                  "",
                  "Unable to get response from service. Timeout 2000 ms"}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// Every command line found wrong before the event loop runs (by the parser, a verifier, the deprecated options or
// the first connection, made while the window is built) ends the run at once with exit code 1, sends no request
// and says why once; with standard error redirected and no console sink as "TavroClient: <text>".
TEST_F(CommandLineClient, EarlyErrorsEndTheRunAtOnce) {
    ScriptedService service;
    ASSERT_TRUE(service.start());
    struct Row {
        QStringList args;
        QString text;
        bool alsoWithConsole = false; // run once more with the console sink on
    };
    const QString deprecated =
        "Installing an independent certificate for DeviceVPN is no longer supported. See the documentation.";
    const QList<Row> rows{
        {{"--collect", ""}, "Invalid command syntax", true},
        {{"--collect="}, "Invalid command syntax"},
        {{"--collect", "", "--reset-to-auto-mode"}, "Invalid command syntax"},
        {{"--collect"}, "Missing value after '--collect'."},
        {{"--nosuch"}, "Unknown option 'nosuch'."},
        {{"--set-log-level", "warn"}, "The option set-log-level has the invalid argument warn"},
        {{"--set-devicevpn-cert-path", "/x"}, deprecated, true},
        {{"--reset-devicevpn-cert-path"}, deprecated},
        {{"--set-json-config", ""}, "JSON config filename is empty", true},
        {{"--set-dn", "CN=x"}, "set-dn can only be used with other 3FA operations"},
        {{"--get-csr", "-", "--reset-to-auto-mode"}, "Only one operation that modifies a certificate can be used"},
        {{"--set-cert", ""}, "The path to the certificate was not passed"},
    };
    const QList<int> greeting{20, 25, 22, 9};
    for (const Row& row : rows) {
        for (const bool console : {false, true}) {
            if (console && !row.alsoWithConsole) {
                continue;
            }
            const std::string where = row.args.join(' ').toStdString() + (console ? " (console sink)" : "");
            const int before = static_cast<int>(service.received().size());
            // A run that waits for anything (a reply, a reconnection) would not end at all.
            const auto result = m_runner.run(console ? QStringList{"--log-to-stderr"} + row.args : row.args);
            ASSERT_TRUE(result.finished) << where << ": " << result.err.toStdString();
            EXPECT_EQ(result.exitCode, 1) << where << ": " << result.err.toStdString();
            EXPECT_EQ(result.err.count(row.text), 1) << where << ": " << result.err.toStdString();
            if (!console) {
                EXPECT_EQ(result.err.count("TavroClient: " + row.text + "\n"), 1)
                    << where << ": " << result.err.toStdString();
            }
            for (const int type : service.receivedTypes().mid(before)) {
                EXPECT_TRUE(greeting.contains(type)) << where << ": sent " << type;
            }
        }
    }
}

TEST_F(CommandLineClient, ConfigurationFileChecks) {
    ScriptedService service;
    ASSERT_TRUE(service.start());
    service.setReplies(7, {reply(11, {{"message", "ok"}})});
    QByteArray exact = R"({"default_config": true})";
    exact.append(QByteArray(1048576 - exact.size(), ' '));
    struct Row {
        QString path;
        int exitCode;
        const char* text;
    };
    const QList<Row> rows{
        {file("exact.json", exact), 0, "Setting JSON config: ok"},
        {file("over.json", exact + " "), 1, "JSON config file is too large: "},
        {file("array.json", "[1, 2]"), 1, "Failed to create JSON config from file "},
        {m_work.filePath("missing.json"), 1, "Error loading JSON config file "},
    };
    for (const Row& row : rows) {
        const int before = service.received().size();
        const auto result = run({"--set-json-config", row.path});
        EXPECT_EQ(result.exitCode, row.exitCode) << row.path.toStdString() << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(row.text)) << result.err.toStdString();
        const bool sent = service.receivedTypes().mid(before).contains(7);
        EXPECT_EQ(sent, row.exitCode == 0) << row.path.toStdString();
    }
}

TEST_F(CommandLineClient, CertificateAndRequestPathChecks) {
    ScriptedService service;
    ASSERT_TRUE(service.start());
    service.setReplies(41, {reply(42, {{"message", "Success! The certificate has been installed"}, {"status", true}})});
    service.setReplies(39, {reply(40, {{"message", "New key has been generated."}, {"status", true}})});
    const QString exact = file("exact.pem", QByteArray(10485760, 'a'));
    const QString over = file("over.pem", QByteArray(10485761, 'a'));

    auto result = run({"--set-cert", exact});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(service.lastOfType(41).value("cert").toString().size(), 10485760);

    result = run({"--set-cert", over});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.err.contains("is too large, max size is 10485760")) << result.err.toStdString();

    result = run({"--set-cert", m_work.path()});
    EXPECT_TRUE(result.err.contains("The path to the certificate must point to a file"));

    result = run({"--set-dn", "CN=x", "--set-cert", exact});
    EXPECT_TRUE(result.err.contains("set-dn can only be used with other 3FA operations"));

    // A relative output path is the client's: it is sent absolute.
    const QString cwd = QDir::currentPath();
    QDir::setCurrent(m_work.path());
    result = run({"--get-csr", "device.csr"});
    QDir::setCurrent(cwd);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(service.lastOfType(39).value("output_path").toString(), m_work.filePath("device.csr"));

    const int before = service.received().size();
    result = run({"--get-csr", m_work.filePath("missing/device.csr")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.err.contains("in which the file should be saved does not exist")) << result.err.toStdString();
    EXPECT_FALSE(service.receivedTypes().mid(before).contains(39));
}

TEST_F(CommandLineClient, SecretsAreMaskedInTheClientLog) {
    ScriptedService service;
    ASSERT_TRUE(service.start());
    service.setReplies(41, {reply(42, {{"message", "Success!"}, {"status", true}})});
    const QString cert =
        file("pair.pem", "-----BEGIN PRIVATE KEY-----\nTOPSECRETKEYMATERIAL\n-----END PRIVATE KEY-----\n");
    const QString key = file("key.pem", "SECONDSECRET");
    const auto result = run({"--set-log-level", "trace", "--set-cert", cert, "--set-key", key});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_TRUE(result.err.contains("sendMessage message:"));
    EXPECT_FALSE(result.err.contains("SECONDSECRET")) << result.err.toStdString();
    EXPECT_EQ(service.lastOfType(41).value("private_key").toString(), "SECONDSECRET");
}

TEST_F(CommandLineClient, ServiceNotInTheRecordGetsNothing) {
    ScriptedService service;
    ASSERT_TRUE(service.start(false));
    const auto result = run({"--print-json-config"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.err.contains("The service must be run as administrators group.")) << result.err.toStdString();
    EXPECT_TRUE(tavro::test::waitFor([&] { return service.connectionCount() == 1; }, eventLimitMs));
    EXPECT_TRUE(service.received().isEmpty());
}

// A command the service turns away (a tray client holds the session) ends with exit code 1 and says why once, as
// the command line's other refusals do: "TavroClient: <text>" with standard error redirected, the logged line with
// the console sink. It carried nothing out, so it leaves the user's settings as they were, and it does not even try
// to write them: where they cannot be written, nothing says so. Nor is the connection restarted.
TEST_F(CommandLineClient, ARefusedCommandSaysWhyOnceAndLeavesTheSettingsAsTheyWere) {
    ScriptedService service;
    ASSERT_TRUE(service.start());
    service.refuseClients(true);
    const QString refusal = "Application is already running";
    const auto settings = [] { return platform::openSettings(QSettings::UserScope, "Tavro", "Agent"); };
    // What the user stored, but the flag every run sets while it runs.
    const auto stored = [&] {
        std::map<std::string, std::string> values;
        const auto hive = settings();
        for (const QString& key : hive->allKeys()) {
            if (key != "client_running") {
                values[key.toStdString()] = hive->value(key).toString().toStdString();
            }
        }
        return values;
    };
    {
        auto hive = settings();
        hive->setValue("ClientLogLevel", "trace");
        hive->sync();
    }
    const QString hiveFolder =
        QString::fromStdString((platform::registryDirectory() / "HKEY_USERS" / "S-1-5-18").string());
    const QString eventLog = QString::fromStdString((stateDir() / "eventlog" / "Application.log").string());
    const auto logged = [&] {
        QFile file(eventLog);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    for (const bool writable : {true, false}) {
        for (const bool console : {false, true}) {
            const std::string where =
                std::string(console ? "console sink" : "redirected") + (writable ? "" : ", settings not writable");
            const auto before = stored();
            const qsizetype loggedBefore = logged().size();
            // The hive's folder given to another account: every write of the client's settings fails.
            ASSERT_EQ(::chown(hiveFolder.toLocal8Bit().constData(), writable ? 0 : nobody->pw_uid, 0), 0) << where;
            const QStringList args{"--set-log-level", "info"};
            const auto result = m_runner.run(console ? QStringList{"--log-to-stderr"} + args : args);
            ASSERT_EQ(::chown(hiveFolder.toLocal8Bit().constData(), 0, 0), 0) << where;
            ASSERT_TRUE(result.finished) << where;
            EXPECT_EQ(result.exitCode, 1) << where << ": " << result.err.toStdString();
            EXPECT_EQ(result.err.count(refusal), 1) << where << ": " << result.err.toStdString();
            EXPECT_EQ(result.err.count("TavroClient: " + refusal + "\n"), console ? 0 : 1)
                << where << ": " << result.err.toStdString();
            EXPECT_FALSE(result.err.contains("Restarting the connection")) << where << ": " << result.err.toStdString();
            EXPECT_EQ(stored(), before) << where;
            const QString lines = logged().mid(loggedBefore);
            EXPECT_TRUE(lines.contains(refusal)) << where << ": " << lines.toStdString();
            for (const char* text : {"Failed to write the client settings", "The client's log settings are not kept"}) {
                EXPECT_FALSE(lines.contains(text)) << where << ": " << lines.toStdString();
            }
        }
    }
    EXPECT_EQ(settings()->value("ClientLogLevel").toString(), "trace");
}

// A command-line run the service does not turn away makes the profile store's first start as the tray program would:
// a fresh account gets its key material of saved passwords ("userPayload") and "NotFirstLaunching", whether the
// command changes a setting or not, and an old installation's list of profiles is dropped; an account with key
// material gets an older version's profiles imported. A run turned away writes none of it.
TEST_F(CommandLineClient, ARunTheServiceServesMakesTheFirstStartOfTheProfileStore) {
    struct Row {
        const char* name;
        QStringList args;
        bool keyMaterialStored;
        bool refused;
    };
    const Row rows[] = {
        {"fresh account, a command that sets the log level", {"--set-log-level", "debug"}, false, false},
        {"fresh account, a command that changes no setting", {"--print-json-config"}, false, false},
        {"key material stored, an older version's profiles", {"--print-json-config"}, true, false},
        {"fresh account, turned away", {"--set-log-level", "debug"}, false, true},
        {"key material stored, turned away", {"--print-json-config"}, true, true},
    };
    ScriptedService service;
    ASSERT_TRUE(service.start());
    service.setReplies(34, {reply(34, {{"message", "debug"}})});
    service.setReplies(10, {reply(14, {{"message", QJsonObject{{"default_config", true}}}})});
    const auto settings = [] { return platform::openSettings(QSettings::UserScope, "Tavro", "Agent"); };
    const auto stored = [&] {
        std::map<std::string, std::string> values;
        const auto hive = settings();
        for (const QString& key : hive->allKeys()) {
            if (key != "client_running") {
                values[key.toStdString()] = hive->value(key).toString().toStdString();
            }
        }
        return values;
    };
    const QByteArray keyMaterial = QByteArray(32, '\x42').toBase64();
    const QByteArray previousHome = qgetenv("HOME");
    const auto restoreHome = qScopeGuard([&] { qputenv("HOME", previousHome); });
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        qputenv("HOME", home.path().toLocal8Bit());
        const QString base = home.path() + "/AppData/Local/Tavro/Agent/";
        ASSERT_TRUE(QDir().mkpath(base + "1.0"));
        QFile older(base + "1.0/profiles.json");
        ASSERT_TRUE(older.open(QIODevice::WriteOnly));
        older.write(R"({"profiles": [{"type": "password", "login": "u", "host": "gw", "name": "Old office"}]})");
        older.close();
        const QString current = base + TAVRO_PRODUCT_VERSION + "/profiles.json";
        {
            auto hive = settings();
            hive->clear();
            // An old installation's list, which a first start drops.
            hive->setValue("profiles/size", 1);
            hive->setValue("profiles/1/login", "old");
            if (row.keyMaterialStored) {
                hive->setValue("userPayload", keyMaterial);
            }
            hive->sync();
        }
        const auto before = stored();
        service.refuseClients(row.refused);
        const auto result = run(row.args);
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, row.refused ? 1 : 0) << result.err.toStdString();
        const auto hive = settings();
        if (row.refused) {
            EXPECT_EQ(stored(), before);
            EXPECT_FALSE(QFile::exists(current));
        } else if (row.keyMaterialStored) {
            EXPECT_EQ(hive->value("userPayload").toString(), QString::fromLatin1(keyMaterial));
            EXPECT_FALSE(hive->contains("NotFirstLaunching"));
            QFile imported(current);
            ASSERT_TRUE(imported.open(QIODevice::ReadOnly)) << current.toStdString();
            EXPECT_TRUE(imported.readAll().contains("Old office"));
        } else {
            const QString payload = hive->value("userPayload").toString();
            EXPECT_EQ(payload.size(), 44) << payload.toStdString();
            EXPECT_EQ(QByteArray::fromBase64(payload.toLatin1()).size(), 32);
            EXPECT_EQ(hive->value("NotFirstLaunching").toString(), "yes");
            EXPECT_FALSE(hive->contains("profiles/size"));
            EXPECT_FALSE(QFile::exists(current)) << "nothing is imported at a first start";
        }
        if (!row.refused && row.args.first() == "--set-log-level") {
            EXPECT_EQ(hive->value("ClientLogLevel").toString(), "debug");
        }
    }
}

TEST_F(CommandLineClient, WithoutServiceCommandsFailOrWaitForIt) {
    for (const char* command : {"--print-devicevpn-config", "--reset-json-config", "--reset-to-auto-mode"}) {
        const auto result = run({command});
        EXPECT_EQ(result.exitCode, 1) << command;
        EXPECT_TRUE(result.err.contains("Unable to connect to the service")) << result.err.toStdString();
    }

    // collect waits: the service comes up after the first attempt and the request goes out on reconnect.
    ScriptedService service;
    service.setReplies(
        31, {reply(33, {{"step", 0}, {"message", "Collecting x"}}), reply(32, {{"status", "ok"},
                                                                               {"code", 0},
                                                                               {"message", "Diagnostics collected: "},
                                                                               {"output_path", "/tmp/a.zip"}})});
    QProcess client;
    client.setProcessEnvironment(m_runner.environment());
    client.start(ClientRunner::program(), {"--log-to-stderr", "--collect", m_work.path()});
    ASSERT_TRUE(client.waitForStarted());
    QByteArray err;
    ASSERT_TRUE(tavro::test::waitFor(
        [&] {
            err += client.readAllStandardError();
            return err.contains("Socket error");
        },
        programLimitMs));
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(tavro::test::waitFor([&] { return client.state() == QProcess::NotRunning; }, programLimitMs));
    EXPECT_EQ(client.exitCode(), 0);
    EXPECT_TRUE(service.receivedTypes().contains(31));
    EXPECT_EQ(service.received().value(service.receivedTypes().indexOf(31)).value("output_path").toString(),
              m_work.path());
}

TEST_F(CommandLineClient, SecondInstancePingsTheFirstAndEnds) {
    // This process plays the running instance: it holds the lock and listens on the instance socket.
    ApplicationLock lock;
    PipeServer pipe;
    QList<QJsonObject> pings;
    QObject::connect(&pipe, &PipeServer::newMessage, [&](const QJsonObject& m) { pings << m; });
    ASSERT_TRUE(pipe.start(LocalSocketName::clientInstance));
    const auto result = m_runner.run({"--print-json-config"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.err.contains("The application instance is already running")) << result.err.toStdString();
    ASSERT_TRUE(tavro::test::waitFor([&] { return !pings.isEmpty(); }, eventLimitMs));
    EXPECT_EQ(pings.first(), QJsonObject({{"message_type", 0}}));
}

TEST_F(CommandLineClient, NobodySeesOnlyTheUserOptions) {
    auto result = m_runner.run({"--help"}, true);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    for (const char* option : {"--debug", "--help", "--reset-log-level", "--set-log-level", "--set-enable-log-to-file",
                               "--show", "--show-wg-stats", "--collect"}) {
        EXPECT_TRUE(result.out.contains(option)) << option << result.out.toStdString();
    }
    for (const char* option :
         {"--print-json-config", "--set-json-config", "--log-to-stderr", "--get-csr", "--set-dn"}) {
        EXPECT_FALSE(result.out.contains(option)) << option;
    }
    result = m_runner.run({"--print-json-config"}, true);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.err.contains("print-json-config")) << result.err.toStdString();
}

} // namespace
