/*
 * Drives the command-line client against one live service that is started once for the whole
 * program, checking exit codes and the text each command prints. SetUpTestSuite starts the
 * supervisor and the service, and records in s_ok whether the service reached Running with clients
 * accepted. Each test's SetUp skips when not root, and otherwise asserts that flag and waits for
 * clients again. client() runs the client through the shared ClientRunner, write() and openssl()
 * work inside the shared temporary folder, and storeHash() fingerprints the third-factor data file
 * so a refused command can be shown to leave it untouched. Tests share the service's state, so
 * later ones see what earlier ones stored.
 */
#include "3fa/CertificateStorage.h"
#include "ClientRun.h"
#include "ServiceLab.h"
#include "WaitFor.h"
#include "platform/Registry.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace {

using tavro::test::ServiceLab;

// One service for the whole program: the commands run in order against what the earlier ones left.
class CliService : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // When not root, no lab is created and s_ok stays false. SetUp skips before reading
        // either, so the null s_lab is never dereferenced, and deleting it in TearDownTestSuite
        // does nothing.
        if (::geteuid() != 0) {
            return;
        }
        s_lab = new ServiceLab;
        // The && chain stops at the first failing step, so s_ok is true only if the supervisor
        // started, --start exited with 0, the state reached Running and clients were accepted.
        s_ok = s_lab->startSupervisor() && s_lab->service({"--start"}).exitCode == 0 &&
               s_lab->waitForState(platform::services::state::Running) && s_lab->waitForClients();
    }
    static void TearDownTestSuite() {
        delete s_lab;
        s_lab = nullptr;
    }
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the service runs as root";
        }
        // If the suite start failed, every test fails here with the service console log attached,
        // instead of running commands against a half-started service.
        ASSERT_TRUE(s_ok) << s_lab->consoleLog();
        // Earlier tests reset or restart the service or hold its client slot, so each test waits
        // for clients again before issuing commands.
        ASSERT_TRUE(s_lab->waitForClients());
    }

    // args is taken by value, so prepending --log-to-stderr leaves the caller's list untouched.
    // Runs as nobody go without that flag, so for them only what the client prints on its own is
    // checked.
    static ClientRunner::Result client(QStringList args, bool asNobody = false) {
        if (!asNobody) {
            args.prepend("--log-to-stderr");
        }
        return s_runner->run(args, asNobody, 30000);
    }

    // Truncates any earlier file of that name and sets mode 0644. A failed open is recorded as a
    // test failure, but the path is still returned and the test goes on.
    static QString write(const QString& name, const QByteArray& content) {
        const QString path = s_work->filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        return path;
    }

    // Returns an empty array when the data file can't be opened, so two calls made while there is
    // no file compare equal.
    static QByteArray storeHash() {
        QFile file(QString::fromStdString(third_factor_internal::storage::dataFile().string()));
        return file.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256)
                                              : QByteArray();
    }

    // Runs openssl in the work folder so that relative names such as ca.key and device.csr resolve
    // there. A timeout or a nonzero exit adds a failure with stderr, but the caller still gets
    // whatever stdout was produced.
    static QByteArray openssl(const QStringList& args) {
        QProcess process;
        process.setWorkingDirectory(s_work->path());
        process.start("openssl", args);
        EXPECT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        return process.readAllStandardOutput();
    }

    // Created in SetUpTestSuite and deleted in TearDownTestSuite; it stays null when not root.
    static inline ServiceLab* s_lab = nullptr;
    static inline bool s_ok = false;
    // The runner and the work folder are built during static initialisation and never deleted
    // here, so every test shares them for the whole run.
    static inline ClientRunner* s_runner = new ClientRunner;
    static inline QTemporaryDir* s_work = new QTemporaryDir;
};

// Each row runs one client command and checks its exit code and a fragment of stderr. The rows are
// order-dependent: the print reads what the set before it stored, and setting the invalid document
// must fail with 1 while reporting an error list.
TEST_F(CliService, ConfigurationCommands) {
    struct Row {
        QStringList args;
        int exitCode;
        const char* stderrText;
    };
    const QString valid = write("valid.json", R"({"default_config": true})");
    const QString invalid = write("invalid.json", R"({"profiles": 7})");
    const QList<Row> rows{
        {{"--set-json-config", valid}, 0, "Setting JSON config: ok"},
        {{"--print-json-config"}, 0, "JSON config: {\"default_config\":true}"},
        {{"--set-json-config", invalid}, 1, "Setting JSON config: {\"errors\": ["},
        {{"--set-log-level", "debug"}, 0, "Setting log level debug"},
        {{"--reset-log-level"}, 0, "Resetting log level Log level successfully reseted"},
        {{"--set-enable-log-to-file", "true"}, 0, "Setting log to file Log to file: enabled"},
    };
    for (const Row& row : rows) {
        const auto result = client(row.args);
        EXPECT_EQ(result.exitCode, row.exitCode) << row.args.join(' ').toStdString() << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(row.stderrText)) << result.err.toStdString();
    }
    // The reset is checked apart from the rows. The record taken before it gives the process id
    // passed to the state wait, and clients must be accepted again before the next print.
    const auto before = s_lab->record();
    ASSERT_TRUE(before);
    auto result = client({"--reset-json-config"});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_TRUE(result.err.contains("Reseting JSON config: ok")) << result.err.toStdString();
    ASSERT_TRUE(s_lab->waitForState(4, before->processId));
    ASSERT_TRUE(s_lab->waitForClients());
    result = client({"--print-json-config"});
    // With nothing stored after the reset, print still exits with 0 but reports an error.
    EXPECT_EQ(result.exitCode, 0) << "nothing stored any more: " << result.err.toStdString();
    EXPECT_TRUE(result.err.contains("JSON config: error")) << result.err.toStdString();
}

TEST_F(CliService, DeviceVpnCommandsShowTheSettingsBeforeAndAfter) {
    // The first call only sets the host and the switch, which gives a known value for the next
    // call to print.
    auto result = client({"--set-devicevpn-host", "vpn.first.example", "--set-enable-devicevpn", "false"});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    // The print in this call shows the settings as they were before this call's set, so it finds
    // the first host. Only the third call shows the second host.
    result = client({"--set-devicevpn-host", "vpn.second.example", "--print-devicevpn-config"});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_TRUE(result.err.contains("\"host\":\"vpn.first.example\"")) << result.err.toStdString();
    result = client({"--print-devicevpn-config"});
    EXPECT_TRUE(result.err.contains("\"host\":\"vpn.second.example\"")) << result.err.toStdString();
}

TEST_F(CliService, NobodyHasOnlyTheUserCommands) {
    // As nobody, the admin command fails with 1 and names the option. --help still works, but its
    // output leaves out --get-csr.
    auto result = client({"--print-json-config"}, true);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.err.contains("print-json-config")) << result.err.toStdString();
    result = client({"--help"}, true);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_FALSE(result.out.contains("--get-csr"));
}

TEST_F(CliService, CollectWritesTheArchive) {
    QTemporaryDir out;
    // Only checks that a zip matching the name pattern appears in the given folder; out is removed
    // when the test ends.
    const auto result = client({"--collect", out.path()});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_FALSE(QDir(out.path()).entryList({"tavro-diagnostics-*.zip"}, QDir::Files).isEmpty())
        << result.err.toStdString();
}

TEST_F(CliService, ThirdFactorWithOpensslAsTheCa) {
    // The flow runs in order: a throw-away CA is made, the client writes a CSR, openssl signs it
    // with client.ext, the certificate is installed, the service is restarted and its stored state
    // read, and then come refusals, the auto-mode reset, an outside key pair, and raw requests as
    // nobody.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key",
             "-out", "ca.pem", "-subj", "/CN=Throw-away CA", "-days", "2"});
    // Extensions for the signed certificate: not a CA, a critical digitalSignature key usage, and
    // clientAuth as the extended usage.
    write("client.ext", "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n");

    auto result = client({"--get-csr", s_work->filePath("device.csr"), "--set-dn", "CN=lab-device,O=Tavro Lab"});
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_TRUE(result.out.contains("CSR was written to file")) << result.out.toStdString();
    // With -verify, openssl exits with an error if the CSR's signature doesn't check, and the
    // helper records that as a failure.
    const QByteArray text = openssl({"req", "-verify", "-text", "-noout", "-in", "device.csr"});
    EXPECT_TRUE(text.contains("CN = lab-device")) << text.toStdString();
    openssl({"x509", "-req", "-in", "device.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
             "-extfile", "client.ext", "-out", "device.pem"});
    result = client({"--set-cert", s_work->filePath("device.pem")});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_TRUE(result.out.contains("\nSuccess! The certificate has been installed\n")) << result.out.toStdString();

    // Still installed after a restart of the service.
    const auto before = s_lab->record();
    const auto stopped = s_lab->service({"--stop"});
    ASSERT_EQ(stopped.exitCode, 0) << stopped.err;
    ASSERT_TRUE(s_lab->waitForState(platform::services::state::Stopped));
    const auto started = s_lab->service({"--start"});
    ASSERT_EQ(started.exitCode, 0) << started.err;
    // Same wait as after the JSON reset: it is given the process id from the record taken before
    // the stop.
    ASSERT_TRUE(s_lab->waitForState(4, before->processId));
    ASSERT_TRUE(s_lab->waitForClients());
    QFile store(QString::fromStdString(third_factor_internal::storage::dataFile().string()));
    ASSERT_TRUE(store.open(QIODevice::ReadOnly));
    // The data file is JSON, and its state member must read ready after the restart.
    EXPECT_EQ(QJsonDocument::fromJson(store.readAll()).object().value("state").toString(), "ready");

    // Onto a name that is taken: refused, nothing replaced, the store unchanged.
    QByteArray hash = storeHash();
    // device.csr already exists from the first request, so this --get-csr must fail with 1, report
    // the path as unwritable, and leave the store's hash unchanged.
    result = client({"--get-csr", s_work->filePath("device.csr")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.err.contains("is unwritable")) << result.err.toStdString();
    EXPECT_EQ(storeHash(), hash);

    result = client({"--reset-to-auto-mode"});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    // A second reset to auto mode is refused with 1 and the quoted message.
    result = client({"--reset-to-auto-mode"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.err.contains("Cannot set auto, already installed")) << result.err.toStdString();

    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             "own.key", "-out", "own.pem", "-subj", "/CN=outside", "-days", "2"});
    // A self-signed pair made outside the service is installed with both --set-cert and --set-key
    // in one call.
    result = client({"--set-cert", s_work->filePath("own.pem"), "--set-key", s_work->filePath("own.key")});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_TRUE(result.out.contains("Success! The key and certificate have been installed"));

    // A raw client as nobody: every third-factor request refused, nothing stored.
    hash = storeHash();
    // pipe sends the three raw messages as nobody. Every reply whose message_type is 38, 40 or 42
    // must carry a false status, and afterwards the store hash must be unchanged.
    const auto raw = s_lab->pipe({R"({"message_type": 37})", R"({"message_type": 39, "output_path": ""})",
                                  R"({"message_type": 41, "cert": "x", "private_key": ""})"},
                                 {"38", "40", "42"}, "nobody");
    for (const auto& reply : ServiceLab::messages(raw)) {
        const int type = reply.value("message_type").toInt();
        if (type == 38 || type == 40 || type == 42) {
            EXPECT_FALSE(reply.value("status").toBool()) << type;
        }
    }
    EXPECT_EQ(storeHash(), hash);
}

TEST_F(CliService, TrayClientHoldsTheOneSession) {
    // A tray client in another session folder holds the service's one client slot.
    ClientRunner trayRunner;
    // The client's own stored level: debug, so that the tray's connection shows in its log.
    platform::openSettings(QSettings::UserScope, "Tavro", "Agent")->setValue("ClientLogLevel", "debug");
    QProcess tray;
    // The tray uses the environment of its own runner, not the shared one.
    tray.setProcessEnvironment(trayRunner.environment());
    tray.start(ClientRunner::program(), {"--log-to-stderr"});
    ASSERT_TRUE(tray.waitForStarted());
    QByteArray trayLog;
    // Polls and appends new stderr each round, because the awaited text may arrive split across
    // reads. The wait gives up after the 20000 passed here.
    const bool connected = tavro::test::waitFor(
        [&] {
            trayLog += tray.readAllStandardError();
            return trayLog.contains("new message:");
        },
        20000);
    ASSERT_TRUE(connected) << trayLog.toStdString();
    const auto result = client({"--print-json-config"});
    // The command result is captured while the tray still holds the slot. The tray is stopped
    // before the expectations so it doesn't outlive the test.
    tray.terminate();
    tray.waitForFinished();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.err.contains("Application is already running")) << result.err.toStdString();
}

} // namespace
