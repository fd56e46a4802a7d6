#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct ProbeResult {
    int exitCode = -1;
    QString out;
    QString err;
    QJsonObject parsed() const { return QJsonDocument::fromJson(out.toUtf8()).object(); }
};

// Runs the probe as one program, as root or as the unprivileged "nobody".
ProbeResult probe(const QString& program, const QStringList& arguments, bool asNobody = false) {
    QProcess process;
    QStringList all{program};
    all << arguments;
    if (asNobody) {
        all.prepend(TAVRO_CLI_PROBE);
        all = QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", "--"} + all;
        process.start("setpriv", all);
    } else {
        process.start(TAVRO_CLI_PROBE, all);
    }
    process.waitForFinished(30000);
    return {process.exitCode(), QString::fromLocal8Bit(process.readAllStandardOutput()),
            QString::fromLocal8Bit(process.readAllStandardError())};
}

TEST(CommandLine, ServiceOutcomes) {
    struct Case {
        QStringList args;
        int exitCode;
        const char* outFragment;
    };
    const std::vector<Case> cases{
        {{}, 0, "\"ignore_ssl_errors\":false"},
        {{"--ignore-ssl-errors", "-d"}, 0, "\"ignore_ssl_errors\":true"},
        {{"--status"}, 0, "\"debug\":false"},
        {{"positional", "--log-to-stderr"}, 0, "\"log_to_stderr\":true"},
        {{"--set-log-level", "trace"}, 0, "\"log_level\":0"},
        {{"--set-log-level=debug", "--set-log-level", "info"}, 0, "\"log_level\":2"},
        {{"--set-enable-log-to-file", "TRUE"}, 0, "\"log_to_file\":true"},
        {{"--set-enable-log-to-file", "False"}, 0, "\"log_to_file\":false"},
        {{"--bogus"}, 1, "Failed to start Service with incorrect args: "},
        {{"--set-log-level"}, 1, "Failed to start Service with incorrect args: "},
        {{"-h", "--set-log-level", "warn"}, 0, "Ignore SSL certificate errors"},
        {{"--help", "--bogus"}, 1, "Failed to start Service with incorrect args: "},
    };
    for (const auto& c : cases) {
        const ProbeResult run = probe("service", c.args);
        SCOPED_TRACE(c.args.join(' ').toStdString());
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out.toStdString() << run.err.toStdString();
        EXPECT_TRUE(run.out.contains(c.outFragment)) << run.out.toStdString();
    }
}

// No log sink shows the critical line this early: it is written once, after the program's name.
TEST(CommandLine, RefusedValuesEndTheRunWithTheCriticalText) {
    const QString program = QFileInfo(TAVRO_CLI_PROBE).fileName();
    for (const auto& value : {"warn", "Debug", "loud"}) {
        const ProbeResult run = probe("service", {"--set-log-level", value});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(
            run.err.toStdString(),
            (program + QString(": The option set-log-level has the invalid argument %1\n").arg(value)).toStdString());
    }
    const ProbeResult client = probe("client", {"--set-enable-log-to-file", "yes"});
    EXPECT_EQ(client.exitCode, 1);
    EXPECT_EQ(client.err.toStdString(),
              (program + ": The option set-enable-log-to-file has the invalid argument yes\n").toStdString());
}

TEST(CommandLine, HelpNamesTheProgramAndHidesTheControlSwitches) {
    const ProbeResult run = probe("service", {"--help"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.out.contains(TAVRO_CLI_PROBE)) << run.out.toStdString();
    EXPECT_FALSE(run.out.contains("<executable_name>"));
    EXPECT_FALSE(run.out.contains("--status"));
    EXPECT_FALSE(run.out.contains("--start"));
}

TEST(CommandLine, AdministratorClientValues) {
    const ProbeResult run =
        probe("client", {"--set-json-config", "/tmp/cfg.json", "--collect=", "--set-dn", "CN=a", "--set-devicevpn-host",
                         "gw.corp", "--set-enable-devicevpn", "TRUE", "--show"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QJsonObject out = run.parsed();
    EXPECT_EQ(out["json_config"].toString(), "/tmp/cfg.json");
    EXPECT_TRUE(out.contains("collect"));
    EXPECT_EQ(out["collect"].toString(), "");
    EXPECT_EQ(out["dn"].toString(), "CN=a");
    EXPECT_EQ(out["key"].toString(), "");
    EXPECT_TRUE(out["show"].toBool());
    EXPECT_EQ(out["devicevpn"].toObject(), (QJsonObject{{"host", "gw.corp"}, {"enabled", true}}));

    const ProbeResult plain = probe("client", {"--show-wg-stats"});
    ASSERT_EQ(plain.exitCode, 0);
    EXPECT_TRUE(plain.parsed()["devicevpn"].toObject().isEmpty());
    EXPECT_FALSE(plain.parsed().contains("json_config"));
}

TEST(CommandLine, DeprecatedDeviceCertificateOptionsEndTheRun) {
    for (const QStringList& args :
         {QStringList{"--set-devicevpn-cert-path", "/x"}, QStringList{"--reset-devicevpn-cert-path"}}) {
        const ProbeResult run = probe("client", args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.out.isEmpty());
        EXPECT_EQ(run.err.toStdString(), QFileInfo(TAVRO_CLI_PROBE).fileName().toStdString() +
                                             ": Installing an independent certificate for DeviceVPN is no longer "
                                             "supported. See the documentation.\n");
    }
}

TEST(CommandLine, UnprivilegedUserSeesOnlyTheUserOptions) {
    const ProbeResult help = probe("client", {"--help"}, true);
    ASSERT_EQ(help.exitCode, 0) << help.err.toStdString();
    for (const auto& offered : {"--debug", "--help", "--reset-log-level", "--set-log-level", "--set-enable-log-to-file",
                                "--show", "--show-wg-stats", "--collect"}) {
        EXPECT_TRUE(help.out.contains(offered)) << offered;
    }
    for (const auto& hidden : {"json-config", "devicevpn", "log-to-stderr", "--set-dn", "reset-to-auto-mode", "get-csr",
                               "set-cert", "set-key", "ignore-ssl-errors"}) {
        EXPECT_FALSE(help.out.contains(hidden)) << hidden;
    }

    // Refused with the program's name and the reason, not as an unknown option.
    const QString program = QFileInfo(TAVRO_CLI_PROBE).fileName();
    for (const QStringList& args : {QStringList{"--print-json-config"}, QStringList{"--show", "--log-to-stderr"},
                                    QStringList{"--set-json-config=/tmp/x.json"}}) {
        const ProbeResult refused = probe("client", args, true);
        EXPECT_EQ(refused.exitCode, 1) << args.join(' ').toStdString();
        EXPECT_TRUE(refused.out.isEmpty());
        const QString option = args.last().section('=', 0, 0);
        EXPECT_EQ(refused.err, program + ": option " + option + " needs administrator rights\n")
            << refused.err.toStdString();
    }

    const ProbeResult allowed = probe("client", {"--collect", "/tmp", "--show"}, true);
    EXPECT_EQ(allowed.exitCode, 0) << allowed.err.toStdString();
    EXPECT_EQ(allowed.parsed()["collect"].toString(), "/tmp");
    EXPECT_TRUE(allowed.err.isEmpty()) << allowed.err.toStdString(); // nothing asked of unregistered options
}

} // namespace
