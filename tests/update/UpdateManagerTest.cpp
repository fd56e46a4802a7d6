/*
 * Drives UpdateManager end to end on one machine. A private network namespace carries the gateway
 * address, DownloadListener instances serve a package tree over TLS through one DownloadResponder,
 * and a shell script stands in for the installer by recording its arguments. The suite trusts the
 * test CA once. Each test writes a fresh random package with its signature, points the machine
 * settings at the script and the trust anchor, then calls serve() before download(). download()
 * runs the event loop until the manager signals completed or failed, and the tests compare the
 * failure text, the cache folder, the responder's requests and the recorded arguments.
 */
#include "UpdateManager.h"
#include "Cli/BaseArgs.h"
#include "DownloadListener.h"
#include "DownloadResponder.h"
#include "LogCapture.h"
#include "OsSpecific.h"
#include "ProgramNames.h"
#include "StateDirFixture.h"
#include "SystemFixtures.h"
#include "UpdatePki.h"
#include "platform/Registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpSocket>
#include <QTest>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sched.h>
#include <unistd.h>

using testgateway::DownloadListener;
using testgateway::DownloadResponder;

namespace {

// PrivateNetwork adds this address to the namespace's loopback device, and every URL names it
// unless a case gives another host.
const QString gatewayAddress = QStringLiteral("10.77.0.1");
// Only this port's listener can offer the "mqtt" ALPN protocol; NoAlpnOn443 shows the manager
// refusing it when that protocol is absent.
constexpr quint16 alpnPort = 443;
// A second listener that never offers ALPN, also used by the openssl server test.
constexpr quint16 plainPort = 14765;
const QString packagePath = QStringLiteral("/updates/agent-22.0.1328.msi");
// Milliseconds allowed for each wait: for a manager signal, the installer's record and the openssl
// server's port.
constexpr int waitMs = 20000;

// True only when the namespace and its address are ready; UpdateTest::SetUp skips every test
// otherwise.
bool g_network = false;

// The whole program runs in a network namespace of its own, with 10.77.0.1 on its loopback device.
class PrivateNetwork : public testing::Environment {
public:
    void SetUp() override {
        // Without root, or if unshare fails, the process keeps the host's network and g_network
        // stays false.
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
            return;
        }
        // A new namespace starts with its loopback device down, so it is brought up before the
        // gateway address is added; both commands must succeed.
        g_network = QProcess::execute("ip", {"link", "set", "lo", "up"}) == 0 &&
                    QProcess::execute("ip", {"addr", "add", gatewayAddress + "/32", "dev", "lo"}) == 0;
    }
};
// gtest takes ownership of the environment and runs its SetUp before any test; the variable exists
// only so the registration happens at static initialization.
const auto* const environment = testing::AddGlobalTestEnvironment(new PrivateNetwork);

// Reparses the service's command line as if it were started with or without --ignore-ssl-errors.
// argv ends in a null pointer, as a C argv does, and argc counts only the texts.
void setIgnoreSslErrors(bool ignore) {
    std::vector<std::string> args{"TavroService"};
    if (ignore) {
        args.emplace_back("--ignore-ssl-errors");
    }
    std::vector<char*> argv;
    for (auto& a : args) {
        // The pointers point into args, which lives until parseArgs has returned.
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    ServiceArgs::getInstance()->parseArgs(static_cast<int>(args.size()), argv.data());
}

// What download() saw. finished is set by either signal, completed only by completed, failure
// holds the reason given by failed, and progress lists each percentage reported.
struct Outcome {
    bool finished = false;
    bool completed = false;
    std::string failure;
    QList<int> progress;
};

// certificate is the base name of the .pem and .key files that serve() takes from the PKI.
struct ServerSetup {
    QString certificate = "server";
    bool alpn = true; // the 443 listener offers "mqtt"
    DownloadResponder::Style style = DownloadResponder::Style::Normal;
};

// Gives each test a state directory and a work folder with root/updates holding the signed
// package, plus the recording installer. TearDown removes listeners and the responder before the
// state directory.
class UpdateTest : public tavro::test::StateDirFixture {
protected:
    // Runs once per suite. Adding the PKI's CA to the default SSL configuration makes sockets
    // configured afterwards trust it.
    static void SetUpTestSuite() {
        s_pki = new UpdatePki;
        // The test CA is trusted the way a system CA would be; the trust anchor of the package is separate.
        auto configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificates(QSslCertificate::fromPath(s_pki->file("ca.pem")));
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
    static void TearDownTestSuite() {
        delete s_pki;
        s_pki = nullptr;
    }

    void SetUp() override {
        StateDirFixture::SetUp();
        // Without the private network the gateway address does not exist, so the test is skipped
        // rather than failed.
        if (!g_network) {
            GTEST_SKIP() << "needs root for a private network namespace";
        }
        ASSERT_TRUE(s_pki->ok());
        ASSERT_TRUE(m_work.isValid());
        // A previous case may have turned --ignore-ssl-errors on, so each test starts with
        // certificate checks.
        setIgnoreSslErrors(false);
        ASSERT_TRUE(QDir().mkpath(m_work.filePath("root/updates")));
        m_package = m_work.filePath("root") + packagePath;
        // 300 * 1024 + 7 = 307207 random bytes, fresh for each test. That is the first number in
        // the Short case's failure text, and large enough that the first test expects more than
        // one progress report.
        QByteArray content(300 * 1024 + 7, Qt::Uninitialized);
        for (auto& c : content) {
            c = static_cast<char>(QRandomGenerator::global()->bounded(256));
        }
        writeFile(m_package, content);
        // The package is signed by "signer", and the signature is stored beside it with the extra
        // suffix .p7s; the first test sees it fetched as the second request.
        ASSERT_TRUE(s_pki->sign(m_package, "signer", m_package + ".p7s"));

        // The recording installer writes its arguments, one a line.
        m_record = m_work.filePath("installer-args");
        const QString installer = m_work.filePath("installer.sh");
        // printf writes each argument on its own line to a .tmp file, and mv renames that file
        // only after the write succeeds. recordedArguments, which waits only for the record to
        // exist, therefore never reads a partial list.
        writeFile(installer, ("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + m_record + ".tmp' && mv '" + m_record +
                              ".tmp' '" + m_record + "'\n")
                                 .toUtf8());
        // Only the owner may write or run the script; the root-only test shows that write access
        // for group or others keeps the installer from starting.
        QFile::setPermissions(installer, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        setMachineValue("UpdateInstaller", installer);
        setMachineValue("UpdateTrustAnchor", s_pki->file("ca.pem"));
    }

    void TearDown() override {
        // The listeners hold a raw pointer to the responder, so they are destroyed first.
        m_listeners.clear();
        m_responder.reset();
        // Deletes objects posted for deferred deletion now, as no event loop runs after the test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        setIgnoreSslErrors(false);
        StateDirFixture::TearDown();
    }

    // An ASSERT in a void helper returns only from the helper, and the calling test goes on.
    static void writeFile(const QString& path, const QByteArray& data) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(data), data.size());
    }

    // An invalid QVariant removes the value. sync writes the change out before the manager reads
    // it.
    static void setMachineValue(const QString& name, const QVariant& value) {
        auto settings = platform::openSettings(QSettings::SystemScope, "Tavro", "Agent");
        if (value.isValid()) {
            settings->setValue(name, value);
        } else {
            settings->remove(name);
        }
        settings->sync();
    }

    static QVariant machineValue(const QString& name) {
        return platform::openSettings(QSettings::SystemScope, "Tavro", "Agent")->value(name);
    }

    // Replaces any earlier listeners and responder, then listens on both ports with the same
    // certificate and key. Only the 443 listener, and only with setup.alpn, offers "mqtt".
    void serve(const ServerSetup& setup) {
        m_listeners.clear();
        m_responder = std::make_unique<DownloadResponder>(m_work.filePath("root"));
        m_responder->setStyle(setup.style);
        m_responder->setNormalSuffix(".p7s");
        for (const quint16 port : {alpnPort, plainPort}) {
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.setLocalCertificate(
                QSslCertificate::fromPath(s_pki->file(setup.certificate + ".pem")).value(0));
            QFile keyFile(s_pki->file(setup.certificate + ".key"));
            ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
            configuration.setPrivateKey(QSslKey(&keyFile, QSsl::Ec));
            // The listener does not ask the manager for a client certificate.
            configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
            if (port == alpnPort && setup.alpn) {
                configuration.setAllowedNextProtocols({"mqtt"});
            }
            auto listener = std::make_unique<DownloadListener>(m_responder.get(), configuration);
            ASSERT_TRUE(listener->listen(QHostAddress(QHostAddress::AnyIPv4), port))
                << listener->errorString().toStdString();
            m_listeners.push_back(std::move(listener));
        }
    }

    // The manager lives in the inner block so it is destroyed, and its deferred deletions are
    // flushed, before outcome is returned. The lambdas capture outcome by reference and go with
    // the manager.
    Outcome download(const QString& url) {
        Outcome outcome;
        {
            UpdateManager manager(nullptr);
            QObject::connect(&manager, &UpdateManager::completed, [&] {
                outcome.completed = true;
                outcome.finished = true;
            });
            QObject::connect(&manager, &UpdateManager::failed, [&](const std::string& reason) {
                outcome.failure = reason;
                outcome.finished = true;
            });
            QObject::connect(&manager, &UpdateManager::downloadProgress, [&](int p) { outcome.progress << p; });
            manager.start(QUrl(url));
            // qWaitFor runs the event loop until a signal marks the outcome finished or waitMs
            // passes.
            EXPECT_TRUE(QTest::qWaitFor([&] { return outcome.finished; }, waitMs)) << url.toStdString();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return outcome;
    }

    // Hidden files are listed too, so any file left in the cache makes the list non-empty.
    QStringList cacheFiles() const {
        return QDir(UpdateManager::cacheDirectory()).entryList(QDir::Files | QDir::Hidden);
    }

    // Returns an empty list if the installer wrote nothing within waitMs. SkipEmptyParts drops the
    // empty text after the last line break.
    QStringList recordedArguments() {
        if (!QTest::qWaitFor([&] { return QFile::exists(m_record); }, waitMs)) {
            return {};
        }
        QFile file(m_record);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    // The installer gets /i with the cached package, UPDATE=1, and /l*v with a log file in the
    // same cache directory.
    QStringList expectedArguments() const {
        const QString cache = UpdateManager::cacheDirectory();
        return {"/i", cache + "/agent-22.0.1328.msi", "UPDATE=1", "/l*v", cache + "/update-log.txt"};
    }

    // A refused update leaves the cache empty and never runs the installer.
    void expectNothingInstalled(const Outcome& outcome) {
        EXPECT_FALSE(outcome.completed);
        EXPECT_TRUE(cacheFiles().isEmpty()) << cacheFiles().join(',').toStdString();
        EXPECT_FALSE(QFile::exists(m_record));
    }

    // Made in SetUpTestSuite and shared by every test of the suite.
    static inline UpdatePki* s_pki = nullptr;
    QTemporaryDir m_work;
    QString m_package;
    QString m_record;
    // Declared before m_listeners, so even without TearDown the listeners are destroyed first.
    std::unique_ptr<DownloadResponder> m_responder;
    std::vector<std::unique_ptr<DownloadListener>> m_listeners;
};

QString url(quint16 port, const QString& path = packagePath, const QString& host = gatewayAddress) {
    return QStringLiteral("https://%1:%2%3").arg(host).arg(port).arg(path);
}

TEST_F(UpdateTest, VerifiedPackageIsHandedToTheInstallerWithItsArguments) {
    serve({});
    // The process list is the machine's, so a client seen before or after the download rules out
    // the restart check at the end.
    const bool clientBefore = os_specific::isProcessExist(ProgramNames::client);
    const Outcome outcome = download(url(alpnPort));
    const bool clientAfter = os_specific::isProcessExist(ProgramNames::client);
    ASSERT_TRUE(outcome.completed) << outcome.failure;
    EXPECT_EQ(recordedArguments(), expectedArguments());
    ASSERT_FALSE(outcome.progress.isEmpty());
    EXPECT_EQ(outcome.progress.last(), 100);
    EXPECT_GT(outcome.progress.size(), 1) << "the body arrived in pieces";

    QFile saved(UpdateManager::cacheDirectory() + "/agent-22.0.1328.msi");
    QFile original(m_package);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly) && original.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), original.readAll());
    // The cache directory grants its owner all rights and grants nothing to group or others.
    EXPECT_EQ(std::filesystem::status(UpdateManager::cacheDirectory().toStdString()).permissions(),
              std::filesystem::perms::owner_all);

    // Exactly two requests are made: the package first, then its signature. The Host header writes
    // out the port, including 443.
    const auto requests = m_responder->requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].target, packagePath.toLatin1());
    EXPECT_EQ(requests[0].field("Host"), "10.77.0.1:443");
    EXPECT_EQ(requests[1].target, (packagePath + ".p7s").toLatin1());
    // Processes are the machine's: another test may run a client meanwhile.
    if (!clientBefore && !clientAfter) {
        EXPECT_FALSE(machineValue("needClientRestart").isValid()) << "no client runs";
    }
}

struct ServerCase {
    const char* name;
    ServerSetup server;
    quint16 port;
    QString path;
    QString host;
    bool ignoreSslErrors;
    const char* failure; // empty: the update must be installed; a text ending in '*' is a prefix
};

class ServerBehaviour : public UpdateTest, public testing::WithParamInterface<ServerCase> {};

TEST_P(ServerBehaviour, EndsAsExpected) {
    const ServerCase& c = GetParam();
    serve(c.server);
    setIgnoreSslErrors(c.ignoreSslErrors);
    const Outcome outcome = download(url(c.port, c.path, c.host));
    const std::string expected = c.failure;
    if (expected.empty()) {
        ASSERT_TRUE(outcome.completed) << outcome.failure;
        EXPECT_EQ(recordedArguments(), expectedArguments());
        return;
    }
    // For "Incomplete download: *", only the 21 characters before the star are compared.
    if (expected.back() == '*') {
        EXPECT_EQ(outcome.failure.substr(0, expected.size() - 1), expected.substr(0, expected.size() - 1))
            << outcome.failure;
    } else {
        EXPECT_EQ(outcome.failure, expected);
    }
    expectNothingInstalled(outcome);
}

using Style = DownloadResponder::Style;
const ServerSetup normal{};

// Body framing that is chunked, missing, zero, beyond 32 bits, short, long or behind over 64 KiB
// of headers fails with nothing installed. The cache file takes its name from the path's last
// segment after percent-decoding, so "..", an empty name and a backslash fail when that file is
// opened, while an encoded CR LF refuses the URL itself. "server-other" fails certificate checks
// unless --ignore-ssl-errors is set. The default certificate passes for the gateway address but
// not when the URL names "localhost".
INSTANTIATE_TEST_SUITE_P(
    Update, ServerBehaviour,
    testing::Values(
        ServerCase{"PlainPortWithoutAlpn", normal, plainPort, packagePath, gatewayAddress, false, ""},
        ServerCase{"Chunked",
                   {"server", true, Style::Chunked},
                   alpnPort,
                   packagePath,
                   gatewayAddress,
                   false,
                   "\"Transfer-Encoding: chunked\" received. Chunked is not allowed"},
        ServerCase{"NoLength",
                   {"server", true, Style::NoLength},
                   alpnPort,
                   packagePath,
                   gatewayAddress,
                   false,
                   "Content-Length missing or invalid"},
        ServerCase{"ZeroLength",
                   {"server", true, Style::ZeroLength},
                   alpnPort,
                   packagePath,
                   gatewayAddress,
                   false,
                   "Content-Length missing or invalid"},
        ServerCase{"LengthBeyond32Bits",
                   {"server", true, Style::HugeLength},
                   alpnPort,
                   packagePath,
                   gatewayAddress,
                   false,
                   "Content-Length missing or invalid"},
        ServerCase{"Short",
                   {"server", true, Style::Short},
                   alpnPort,
                   packagePath,
                   gatewayAddress,
                   false,
                   "Incomplete download: 307207 of 307307 bytes"},
        ServerCase{"Long",
                   {"server", true, Style::Long},
                   alpnPort,
                   packagePath,
                   gatewayAddress,
                   false,
                   "Incomplete download: *"},
        ServerCase{"HeadersOver64KiB",
                   {"server", true, Style::HugeHeaders},
                   alpnPort,
                   packagePath,
                   gatewayAddress,
                   false,
                   "Response headers are too large"},
        ServerCase{"NoAlpnOn443",
                   {"server", false, Style::Normal},
                   alpnPort,
                   packagePath,
                   gatewayAddress,
                   false,
                   "Unexpected ALPN: "},
        ServerCase{"DotDotName", normal, alpnPort, "/updates/%2E%2E", gatewayAddress, false,
                   "Failed to open installer file for writing: .."},
        ServerCase{"EmptyName", normal, alpnPort, "/updates/", gatewayAddress, false,
                   "Failed to open installer file for writing: "},
        ServerCase{"BackslashName", normal, alpnPort, "/updates/..%5Cagent.msi", gatewayAddress, false,
                   "Failed to open installer file for writing: ..\\agent.msi"},
        ServerCase{"LineBreakInPath", normal, alpnPort, "/updates/a.msi%0D%0AX-Injected:%201", gatewayAddress, false,
                   "Invalid URL for downloading update: *"},
        ServerCase{"UntrustedCa",
                   {"server-other", true, Style::Normal},
                   alpnPort,
                   packagePath,
                   gatewayAddress,
                   false,
                   "Socket SSL errors: *"},
        ServerCase{"FixedNameWithOtherSubjectNames",
                   {"server-san", true, Style::Normal},
                   alpnPort,
                   packagePath,
                   gatewayAddress,
                   false,
                   ""},
        ServerCase{"FixedNameRefusedForHostNameUrl", normal, alpnPort, packagePath, "localhost", false,
                   "Socket SSL errors: *"},
        ServerCase{
            "IgnoreSslErrors", {"server-other", true, Style::Normal}, alpnPort, packagePath, gatewayAddress, true, ""}),
    [](const testing::TestParamInfo<ServerCase>& info) { return info.param.name; });

// Each case spoils one thing verification needs, and all of them must end in the same failure with
// nothing installed.
struct SignatureCase {
    const char* name;
    const char* signer; // nullptr: no signature is served
    bool tamper;        // the package changes after signing
    const char* anchor; // nullptr: the setting is absent
    // When true, the anchor gets read and write for everyone (0x6666); when false, its owner may
    // write and the rest only read (0x6444).
    bool writableAnchor;
    bool anchorInOpenFolder = false; // in a folder everyone may write
};

class SignatureCheck : public UpdateTest, public testing::WithParamInterface<SignatureCase> {};

TEST_P(SignatureCheck, RefusedPackageIsRemovedAndNothingStarts) {
    const SignatureCase& c = GetParam();
    // SetUp signed the package, so its signature is removed and each case serves only the one it
    // makes, or none.
    QFile::remove(m_package + ".p7s");
    if (c.signer != nullptr) {
        ASSERT_TRUE(s_pki->sign(m_package, c.signer, m_package + ".p7s"));
    }
    if (c.tamper) {
        QFile file(m_package);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // Overwrites 8 bytes at offset 1000 of the 307207, after the signature was made.
        file.seek(1000);
        file.write("tampered");
    }
    QString anchor;
    if (c.anchor != nullptr) {
        ASSERT_TRUE(QDir().mkpath(m_work.filePath("open")));
        // In Qt's permission flags, 0x7777 gives read, write and run to owner, group and others.
        QFile::setPermissions(m_work.filePath("open"), QFile::Permissions(0x7777));
        anchor = m_work.filePath(c.anchorInOpenFolder ? "open/anchor.pem" : "anchor.pem");
        QFile::copy(s_pki->file(c.anchor), anchor);
        QFile::setPermissions(anchor, c.writableAnchor ? QFile::Permissions(0x6666) : QFile::Permissions(0x6444));
    }
    // Without an anchor, the setting written by SetUp is removed.
    setMachineValue("UpdateTrustAnchor", c.anchor != nullptr ? QVariant(anchor) : QVariant());
    serve({});
    const Outcome outcome = download(url(alpnPort));
    EXPECT_EQ(outcome.failure, "The update installer failed verification");
    expectNothingInstalled(outcome);
}

INSTANTIATE_TEST_SUITE_P(Update, SignatureCheck,
                         testing::Values(SignatureCase{"NoSignature", nullptr, false, "ca.pem", false},
                                         SignatureCase{"OtherCa", "signer-other", false, "ca.pem", false},
                                         SignatureCase{"TamperedPackage", "signer", true, "ca.pem", false},
                                         SignatureCase{"NoCodeSigning", "signer-noeku", false, "ca.pem", false},
                                         SignatureCase{"AnchorSettingAbsent", "signer", false, nullptr, false},
                                         SignatureCase{"WritableAnchor", "signer", false, "ca.pem", true},
                                         SignatureCase{"AnchorInOpenFolder", "signer", false, "ca.pem", false, true}),
                         [](const testing::TestParamInfo<SignatureCase>& info) { return info.param.name; });

// openssl s_server with -WWW serves files from its working folder, here the package tree, on the
// port without ALPN. The manager refuses its answer for lacking a Content-Length.
TEST_F(UpdateTest, OpensslWwwServerWithoutContentLengthIsRefused) {
    QProcess server;
    server.setWorkingDirectory(m_work.filePath("root"));
    server.start("openssl", {"s_server", "-accept", gatewayAddress + ":" + QString::number(plainPort), "-cert",
                             s_pki->file("server.pem"), "-key", s_pki->file("server.key"), "-WWW", "-quiet"});
    ASSERT_TRUE(server.waitForStarted());
    // s_server prints nothing with -quiet: wait until its port takes connections.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Each probe is a new socket given 200 ms, and qWaitFor repeats probes for up to
            // waitMs.
            QTcpSocket probe;
            probe.connectToHost(gatewayAddress, plainPort);
            return probe.waitForConnected(200);
        },
        waitMs));
    const Outcome outcome = download(url(plainPort));
    server.kill();
    server.waitForFinished();
    EXPECT_EQ(outcome.failure, "Content-Length missing or invalid");
    expectNothingInstalled(outcome);
}

TEST_F(UpdateTest, ClientRestartIsRequestedOnlyWhileAClientRuns) {
    // A copy of /bin/sleep named TavroClient, kept alive for 60 seconds through the download,
    // stands in for a running client.
    const QString fakeClient = m_work.filePath("TavroClient");
    ASSERT_TRUE(QFile::copy("/bin/sleep", fakeClient));
    QFile::setPermissions(fakeClient, QFile::ReadOwner | QFile::ExeOwner);
    QProcess client;
    client.start(fakeClient, {"60"});
    ASSERT_TRUE(client.waitForStarted());
    serve({});
    const Outcome outcome = download(url(alpnPort));
    client.kill();
    client.waitForFinished();
    ASSERT_TRUE(outcome.completed) << outcome.failure;
    // The request is left in the machine settings under needClientRestart.
    EXPECT_EQ(machineValue("needClientRestart").toBool(), true);
}

TEST_F(UpdateTest, SecondStartWhileDownloadingThrowsAndMissingInstallerFails) {
    serve({});
    // With no installer configured, the run gets as far as starting the installer and fails there.
    setMachineValue("UpdateInstaller", QVariant());
    Outcome outcome;
    // There is no inner block here, so the manager lives to the end of the test, past the second
    // start.
    UpdateManager manager(nullptr);
    QObject::connect(&manager, &UpdateManager::completed, [&] { outcome.finished = outcome.completed = true; });
    QObject::connect(&manager, &UpdateManager::failed, [&](const std::string& reason) {
        outcome.failure = reason;
        outcome.finished = true;
    });
    manager.start(QUrl(url(alpnPort)));
    // No event loop has run between the two starts.
    EXPECT_THROW(manager.start(QUrl(url(alpnPort))), std::exception);
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.finished; }, waitMs));
    EXPECT_EQ(outcome.failure, "The update installer failed to start");
}

// The installer runs as root with a verified package: only root may have written it and the folders it is in.
// Anything else is not started, with a warning that names why; a link root made is followed.
TEST_F(UpdateTest, OnlyAnInstallerRootAloneCouldHaveWrittenIsStarted) {
    // A user other than root, who owns the files, folders and links that must keep the installer
    // from starting.
    const tavro::test::TestUser user;
    ASSERT_TRUE(user.valid());
    const std::string uid = std::to_string(user.uid());
    const QString installer = m_work.filePath("installer.sh");
    // Copies the installer into folder and gives the folder folderMode. The copy belongs to root
    // until a chown below changes that.
    const auto copyOfInstaller = [&](const QString& folder, QFile::Permissions folderMode) {
        EXPECT_TRUE(QDir().mkpath(folder));
        QFile::setPermissions(folder, folderMode);
        EXPECT_TRUE(QFile::copy(installer, folder + "/installer.sh"));
        return folder + "/installer.sh";
    };
    // 0x7777 lets group and others write the folder, while 0x7755 lets only its owner write.
    const QString open = copyOfInstaller(m_work.filePath("open"), QFile::Permissions(0x7777));
    const QString users = copyOfInstaller(m_work.filePath("users"), QFile::Permissions(0x7755));
    // The users folder is given to the user, while the own copy sits in a root folder but is
    // itself the user's.
    ASSERT_EQ(::chown(m_work.filePath("users").toLocal8Bit().constData(), user.uid(), user.gid()), 0);
    const QString own = copyOfInstaller(m_work.filePath("own"), QFile::Permissions(0x7755));
    ASSERT_EQ(::chown(own.toLocal8Bit().constData(), user.uid(), user.gid()), 0);
    // A sticky folder everyone may write, as /tmp: a link there is the user's when the user made it.
    ASSERT_TRUE(QDir().mkpath(m_work.filePath("sticky")));
    // With 01777 and its sticky bit, anyone may create entries, but only an entry's owner may
    // remove or rename it.
    ASSERT_EQ(::chmod(m_work.filePath("sticky").toLocal8Bit().constData(), 01777), 0);
    const QString usersLink = m_work.filePath("sticky/installer");
    ASSERT_TRUE(QFile::link(installer, usersLink));
    // lchown changes the owner of the link itself, not of the installer it points to.
    ASSERT_EQ(::lchown(usersLink.toLocal8Bit().constData(), user.uid(), user.gid()), 0);
    const QString rootsLink = m_work.filePath("sticky/roots-installer");
    // A relative link made by root, resolving from sticky to the work folder's installer.sh.
    ASSERT_TRUE(QFile::link("../installer.sh", rootsLink));

    struct Case {
        const char* name;
        QString program;
        std::function<void()> change;
        std::string why; // empty: the installer starts
    };
    // Each refusal names the path that fails and why: the file or a folder for its mode or owner,
    // or a link for its owner. Only root's link in the sticky folder is followed to the root-owned
    // installer, and that installer starts.
    const std::vector<Case> cases = {
        {"group may write it", installer, [&] { QFile::setPermissions(installer, QFile::Permissions(0x7770)); },
         installer.toStdString() + ": writable by group or others"},
        {"others may write it", installer, [&] { QFile::setPermissions(installer, QFile::Permissions(0x7707)); },
         installer.toStdString() + ": writable by group or others"},
        {"the user's own file", own, [] {}, own.toStdString() + ": owned by uid " + uid + ", not root"},
        {"in a folder everyone may write", open, [] {},
         m_work.filePath("open").toStdString() + ": writable by group or others"},
        {"in the user's folder", users, [] {},
         m_work.filePath("users").toStdString() + ": owned by uid " + uid + ", not root"},
        {"through the user's link", usersLink, [] {},
         usersLink.toStdString() + ": a link owned by uid " + uid + ", not root"},
        {"through root's link", rootsLink, [] {}, ""},
    };
    serve({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an installer only its owner may use, undoing the mode set by the
        // group and others cases.
        QFile::setPermissions(installer, QFile::Permissions(0x7700));
        // The record of the previous case is removed, so only this case's start can create it.
        QFile::remove(m_record);
        c.change();
        setMachineValue("UpdateInstaller", c.program);
        // Captures the manager's log for this case only.
        tavro::test::LogCapture log("UpdateManager");
        const Outcome outcome = download(url(alpnPort));
        if (c.why.empty()) {
            EXPECT_TRUE(outcome.completed) << outcome.failure;
            EXPECT_EQ(recordedArguments(), expectedArguments());
            continue;
        }
        EXPECT_EQ(outcome.failure, "The update installer failed to start");
        // The warning names the program as configured, then the path that failed and the reason.
        EXPECT_TRUE(log.contains(spdlog::level::warn,
                                 "The update installer '" + c.program.toStdString() +
                                     "' cannot be started: only root may write it and the folders it is in: " + c.why))
            << testing::PrintToString(log.texts());
        EXPECT_FALSE(QFile::exists(m_record));
    }
}

} // namespace
