/*
 * Tests, as root alongside a second real account from TestUser, how the service side treats local
 * peers. It covers starting a program in a session user's context, reading a socket peer's
 * identity and admin status, matching the client's session claim with the service's view, and
 * bounding how much of a peer's environment is read. It also covers the client side's check that a
 * socket belongs to the recorded service process. The fixture copies the state tool into a
 * temporary folder the other user can reach, so runuser can start it as that user. Every QProcess
 * started goes into processes and is deleted with the fixture. Listener is the socket the peers
 * connect to.
 */
#include "OsSpecific.h"
#include "ProgramSide.h"
#include "StateDirFixture.h"
#include "StateSeed.h"
#include "SystemFixtures.h"
#include "Windows/WinApiHelpers.h"
#include "platform/Machine.h"
#include "platform/ServiceRecords.h"
#include "platform/Sessions.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// This program checks its clients as the service does.
const ProgramSide thisProgramSide = ProgramSide::Service;

namespace {

using platform::sessions::State;
using tavro::test::runCommand;
using tavro::test::TestUser;

// A listening local socket in a folder every user may reach.
class Listener {
public:
    // sun_path keeps room for its terminating zero. On a bind or listen failure fd becomes -1,
    // which the tests assert against. chmod 0777 lets the other user connect, because connecting
    // needs write permission on the socket file.
    explicit Listener(const QString& dir) : path((dir + "/peer.sock").toStdString()) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
            ::close(fd);
            fd = -1;
        }
        ::chmod(path.c_str(), 0777);
    }
    // Unlinking the socket file lets a later Listener bind the same path.
    ~Listener() {
        if (fd >= 0) {
            ::close(fd);
        }
        ::unlink(path.c_str());
    }
    // Blocks until a client connects and returns its descriptor, or -1 on failure.
    int accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }

    std::string path;
    int fd = -1;
};

class UserPeers : public tavro::test::StateDirFixture {
protected:
    void SetUp() override {
        StateDirFixture::SetUp();
        ASSERT_TRUE(user.valid());
        ASSERT_TRUE(shared.isValid());
        // The tool and the files the other user touches live in a folder that user can reach.
        ::chmod(shared.path().toLocal8Bit().constData(), 0777);
        ::chmod(stateDir().c_str(), 0755);
        tool = shared.path() + "/tavro-state";
        std::filesystem::copy_file(tavro::test::stateToolPath(), tool.toStdString());
    }

    // Runs the state tool, as root or as the test user.
    QProcess* startTool(const QStringList& arguments, bool asUser) {
        // The fixture owns each process, so the pointer returned stays valid until the test ends.
        // Only the start is awaited; callers wait for the process to finish themselves.
        auto* process = new QProcess();
        processes.emplace_back(process);
        if (asUser) {
            process->start("runuser", QStringList{"-u", QString::fromStdString(user.name()), "--", tool} + arguments);
        } else {
            process->start(tool, arguments);
        }
        EXPECT_TRUE(process->waitForStarted());
        return process;
    }

    TestUser user;
    QTemporaryDir shared;
    QString tool;
    std::vector<std::unique_ptr<QProcess>> processes;
};

TEST_F(UserPeers, LaunchedProgramRunsAsTheSessionUserWithItsEnvironment) {
    const QString out = shared.path() + "/out.txt";
    const QString script = shared.path() + "/helper.sh";
    QFile file(script);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The script writes its uid, its argument count with the first argument, two session
    // variables, and the parent variable (or none) to a temporary file. It then renames that file,
    // so the polling below never sees a half-written result.
    file.write(QStringLiteral("#!/bin/sh\n{ id -u; echo \"$#:$1\"; echo \"$GREETING\"; echo \"$TAVRO_SESSION_ID\"; "
                              "echo \"${SECRET_OF_PARENT:-none}\"; } > %1.tmp && mv %1.tmp %1\n")
                   .arg(out)
                   .toUtf8());
    file.close();
    ::chmod(script.toLocal8Bit().constData(), 0755);
    // Set in this process to show that the launched program does not inherit the launcher's own
    // environment.
    qputenv("SECRET_OF_PARENT", "leaked");

    // Session 1 is listed first but disconnected, so the launch has to pick active session 5 and
    // its user.
    tavro::test::seedSession(tavro::test::makeSession(1, State::Disconnected, "nobody-here"));
    tavro::test::seedSession(
        tavro::test::makeSession(5, State::Active, user.name(), platform::computerName(), user.uid(), false,
                                 {"GREETING=hello session", "TAVRO_SESSION_ID=99", "PATH=/usr/bin:/bin"}));

    EXPECT_TRUE(WinApiHelpers::launchWindowsProcessAsUser(script.toStdString(), "--show me"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(out); }, 10000));
    QFile result(out);
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(result.readAll()),
              QStringLiteral("%1\n1:--show me\nhello session\n5\nnone\n").arg(user.uid()));
    qunsetenv("SECRET_OF_PARENT");

    // A program that cannot be executed is reported as not started.
    EXPECT_FALSE(WinApiHelpers::launchWindowsProcessAsUser(shared.path().toStdString() + "/missing", "x"));
    // An empty file without the execute bit also counts as not started.
    QFile plain(shared.path() + "/plain");
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    EXPECT_FALSE(WinApiHelpers::launchWindowsProcessAsUser(plain.fileName().toStdString(), "x"));
}

TEST_F(UserPeers, ServiceSideCheckAndIdentityComeFromTheKernel) {
    Listener listener(shared.path());
    ASSERT_GE(listener.fd, 0);
    tavro::test::seedSession(tavro::test::makeSession(2, State::Active, "root", "", 0));
    tavro::test::seedSession(tavro::test::makeSession(6, State::Active, user.name(), "", user.uid()));

    struct Case {
        bool asUser;
        QString claimedSession; // what the client says about itself
        bool elevated;
        std::string sid;
        unsigned long session;
    };
    // Root's peer is elevated and gets S-1-5-18 with its table session 2. The user's peer is not
    // elevated and gets S-1-22-1- plus its uid, and session 6 from the table even when it claims
    // session 2.
    const std::vector<Case> cases = {
        {false, "", true, "S-1-5-18", 2},
        {true, "", false, "S-1-22-1-" + std::to_string(user.uid()), 6},
        // Another user's session is not believed.
        {true, "2", false, "S-1-22-1-" + std::to_string(user.uid()), 6},
    };
    for (const auto& c : cases) {
        if (!c.claimedSession.isEmpty()) {
            // Set just before the start so the child inherits it, and unset right after, so that
            // later cases and tests start clean.
            qputenv("TAVRO_SESSION_ID", c.claimedSession.toUtf8());
        }
        // runuser keeps the environment; the tool then claims that session.
        QProcess* client = startTool({"connect", QString::fromStdString(listener.path), "10"}, c.asUser);
        qunsetenv("TAVRO_SESSION_ID");
        // The tool connects to the listener; the descriptor accepted here is the one the kernel
        // gives the peer's credentials for.
        const int fd = listener.accept();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(os_specific::socketPeerRunsAsAdminGroup(fd), c.elevated) << c.asUser;
        const auto identity = os_specific::getSocketPeerIdentity(fd);
        EXPECT_EQ(identity.sid, c.sid);
        EXPECT_EQ(identity.sessionId, c.session);
        ::close(fd);
        EXPECT_TRUE(client->waitForFinished(5000));
    }
}

// The client says which session it is in and the service works it out from the socket's peer: both must give the
// same answer, also for a desktop user whom the session table does not name (useradd makes such users).
TEST_F(UserPeers, ClientAndServiceNameTheSameSession) {
    Listener listener(shared.path());
    ASSERT_GE(listener.fd, 0);
    struct Case {
        const char* what;
        bool asUser;
        bool userRecorded; // the table has session 6 for the test user
        QString claimedSession;
        unsigned long session;
    };
    // Root's claim is taken as given (9). A user's claim counts only for its own recorded session,
    // so claiming root's session 2 still gives 6. A user with no table entry gets 0 whatever it
    // claims, even a session no one holds.
    const std::vector<Case> cases = {
        {"root's recorded session", false, true, "", 2},
        {"root claims any session", false, true, "9", 9},
        {"the user's recorded session", true, true, "", 6},
        {"the user claims its own session", true, true, "6", 6},
        {"the user claims root's session", true, true, "2", 6},
        {"a user without a record", true, false, "", 0},
        {"a user without a record claims root's session", true, false, "2", 0},
        {"a user without a record claims a free session", true, false, "6", 0},
    };
    for (const auto& c : cases) {
        // Re-seeding each case rebuilds the table, because the previous case may have removed
        // session 6.
        tavro::test::seedSession(tavro::test::makeSession(2, State::Active, "root", "", 0));
        if (c.userRecorded) {
            tavro::test::seedSession(tavro::test::makeSession(6, State::Active, user.name(), "", user.uid()));
        } else {
            ASSERT_TRUE(platform::sessions::remove(6));
        }
        if (!c.claimedSession.isEmpty()) {
            qputenv("TAVRO_SESSION_ID", c.claimedSession.toUtf8());
        }
        QProcess* whoami = startTool({"whoami"}, c.asUser);
        QProcess* client = startTool({"connect", QString::fromStdString(listener.path), "10"}, c.asUser);
        qunsetenv("TAVRO_SESSION_ID");
        const int fd = listener.accept();
        ASSERT_GE(fd, 0);
        const auto identity = os_specific::getSocketPeerIdentity(fd);
        ::close(fd);
        EXPECT_TRUE(client->waitForFinished(5000));
        ASSERT_TRUE(whoami->waitForFinished(5000));
        EXPECT_EQ(whoami->exitCode(), 0) << c.what << whoami->readAllStandardError().toStdString();
        // whoami prints the SID and the session id separated by one space. Both must equal what
        // the service worked out from the same user's socket.
        const QStringList said = QString::fromUtf8(whoami->readAllStandardOutput()).split(' ');
        ASSERT_EQ(said.size(), 2) << c.what;
        EXPECT_EQ(said[0].toStdString(), identity.sid) << c.what;
        EXPECT_EQ(said[1].trimmed().toULong(), identity.sessionId) << c.what;
        EXPECT_EQ(identity.sessionId, c.session) << c.what;
    }
}

// The service reads a peer's environment for its session claim: a peer that makes it huge costs a bounded read,
// and a claim behind the bound counts as no claim.
TEST_F(UserPeers, AClaimBehindAHugeEnvironmentIsNotRead) {
    // Root's table entry, session 2, is the answer when no claim is read.
    tavro::test::seedSession(tavro::test::makeSession(2, State::Active, "root", "", 0));
    struct Case {
        const char* what;
        int fillers; // of 100 KB each: the kernel takes no single string past 128 KiB
        uint32_t session;
    };
    // With no filler, the claim 9 is read. With five 100 KB fillers, about 500 KB of environment
    // comes before the claim, so it is not reached, and root's session 2 is given instead.
    const std::vector<Case> cases = {
        {"a claim in a small environment", 0, 9},
        {"a claim past the bound", 5, 2},
    };
    for (const auto& c : cases) {
        QProcess peer;
        QProcessEnvironment env;
        for (int i = 0; i < c.fillers; ++i) {
            env.insert(QStringLiteral("FILLER%1").arg(i), QString(100 * 1000, QLatin1Char('x')));
        }
        peer.setProcessEnvironment(env);
        // env puts the claim last, behind the filler.
        peer.start("/usr/bin/env", {"TAVRO_SESSION_ID=9", "/bin/sleep", "10"});
        ASSERT_TRUE(peer.waitForStarted(5000)) << c.what;
        // env has replaced itself with sleep once the claim is in /proc.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                QFile comm(QStringLiteral("/proc/%1/comm").arg(peer.processId()));
                return comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "sleep";
            },
            5000));
        // The process runs as root, which is why the fallback is root's recorded session.
        EXPECT_EQ(platform::sessions::sessionIdOfProcess(static_cast<pid_t>(peer.processId()), 0), c.session) << c.what;
        peer.kill();
        peer.waitForFinished(5000);
    }
}

TEST_F(UserPeers, ClientSideCheckRefusesEveryoneButTheServiceProcess) {
    Listener service(shared.path());
    ASSERT_GE(service.fd, 0);
    const QString socket = QString::fromStdString(service.path);
    // Writes the service record that the client-side check reads: a running service with the given
    // process id and account.
    auto record = [](uint32_t pid, const char* account) {
        platform::services::ServiceRecord r;
        r.name = "TavroService";
        r.state = platform::services::state::Running;
        r.processId = pid;
        r.account = account;
        ASSERT_TRUE(platform::services::write(r));
    };
    // Runs peer-check as root and returns its trimmed stdout (true, false or nothing) together
    // with its stderr.
    auto check = [&](const QString& path) {
        QProcess* client = startTool({"peer-check", path}, false);
        EXPECT_TRUE(client->waitForFinished(10000));
        return std::make_pair(client->readAllStandardOutput().trimmed(), client->readAllStandardError());
    };

    // No installed service: the check fails.
    auto [noService, noServiceLog] = check(socket);
    // Without a record the service lookup fails with error 1060, and no answer is printed.
    EXPECT_TRUE(noService.isEmpty());
    EXPECT_TRUE(noServiceLog.contains("Failed to call QueryServiceStatusEx. Win Error = 1060"))
        << noServiceLog.toStdString();

    // This test process owns the listening socket, so recording its own pid makes the peer pid
    // match. LocalSystem as the account is accepted, while a LocalService account gives false.
    record(static_cast<uint32_t>(::getpid()), "LocalSystem");
    EXPECT_EQ(check(socket).first, "true");

    record(static_cast<uint32_t>(::getpid()), "NT AUTHORITY\\LocalService");
    EXPECT_EQ(check(socket).first, "false");

    // A socket squatted by another process, as root and as a plain user.
    record(static_cast<uint32_t>(::getpid()), "LocalSystem");
    // socat owns the squatting socket, and its pid differs from the recorded one, so the answer is
    // false whether socat runs as root or as the user.
    for (const bool asUser : {false, true}) {
        const QString squat = shared.path() + (asUser ? "/squat-user.sock" : "/squat-root.sock");
        QStringList socat = {"UNIX-LISTEN:" + squat + ",mode=777", "EXEC:/bin/cat"};
        auto* squatter = new QProcess();
        processes.emplace_back(squatter);
        if (asUser) {
            squatter->start("runuser", QStringList{"-u", QString::fromStdString(user.name()), "--", "socat"} + socat);
        } else {
            squatter->start("socat", socat);
        }
        ASSERT_TRUE(squatter->waitForStarted());
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(squat); }, 5000));
        const auto [answer, log] = check(squat);
        EXPECT_EQ(answer, "false") << asUser;
        EXPECT_TRUE(log.contains("Socket peer PID and Service PID are not equal!")) << log.toStdString();
        // Killed and reaped here; the QProcess object itself is deleted with processes.
        squatter->kill();
        squatter->waitForFinished();
    }
}

} // namespace
