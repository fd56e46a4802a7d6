#include "HostileUser.h"
#include "ChannelRecords.h"
#include "HeldFuseMount.h"
#include "PeakMemory.h"
#include "ServiceLab.h"
#include "StateSeed.h"
#include "SystemFixtures.h"
#include "X509cert/X509Certificate.h"
#include "platform/Accounts.h"
#include "platform/EventLog.h"
#include "platform/Quarantine.h"
#include "platform/Registry.h"
#include "platform/Sessions.h"

#include <QJsonDocument>
#include <QProcess>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <grp.h>
#include <gtest/gtest.h>
#include <iostream>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

using servicelab::firstServiceRecord;
using servicelab::recordsAfter;
using servicelab::timesLogged;
using tavro::test::connectTo;
using tavro::test::exitCodeOf;
using tavro::test::forkAsUser;
using tavro::test::HostileUserTest;
using tavro::test::nowMs;
using tavro::test::peakRssKiB;
using tavro::test::ServiceLab;
using tavro::test::TestUser;
namespace state = platform::services::state;
using namespace std::chrono;

// What a plain local user can do to the root service with its own processes and requests: none of it may freeze
// the service, grow it without bound or show the user a key the service logs.
namespace {

// The processes that run with the uid as their effective uid.
std::vector<pid_t> processesOf(uid_t uid) {
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
            long real = -1;
            long effective = -1;
            if (line.rfind("Uid:", 0) == 0 && (std::istringstream(line.substr(4)) >> real >> effective) &&
                effective == static_cast<long>(uid)) {
                found.push_back(static_cast<pid_t>(std::stol(name)));
            }
        }
    }
    return found;
}

// Whether the service answers a new connection (with whatever it sends first: its greeting, or the refusal while
// another client holds its one slot) within the limit.
bool answersAConnection(const std::string& path, milliseconds limit) {
    const int fd = connectTo(path);
    if (fd < 0) {
        return false;
    }
    pollfd entry{fd, POLLIN, 0};
    const bool answered = ::poll(&entry, 1, static_cast<int>(limit.count())) == 1 && (entry.revents & POLLIN) != 0;
    ::close(fd);
    return answered;
}

} // namespace

// The user asks for diagnostics into its own folder again and again while it stops every process of its own
// without pause: the service's child that checks the folder as the user is not among them, and nothing waits on
// it without a deadline.
TEST_F(HostileUserTest, StoppingItsOwnProcessesDoesNotFreezeTheService) {
    const uint32_t pid = startRunning();
    const std::string request = R"({"message_type":31,"output_path":")" + own.string() + "\"}\n";
    const std::string path = socketPath;
    const pid_t stopper = forkAsUser(user, [&] {
        const int fd = connectTo(path);
        if (fd < 0) {
            return 2;
        }
        char sink[65536];
        for (const long long end = nowMs() + 3000; nowMs() < end;) {
            ::send(fd, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            for (const long long next = nowMs() + 20; nowMs() < next;) {
                ::kill(-1, SIGSTOP); // every process the user may signal, but this one
                ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            }
        }
        return 0;
    });
    ASSERT_GT(stopper, 0);
    ASSERT_EQ(exitCodeOf(stopper), 0);

    const auto answered = rootIsAnswered(seconds(20));
    ASSERT_TRUE(answered.has_value()) << "the service no longer answers";
    EXPECT_LT(*answered, seconds(10));
    EXPECT_EQ(lab->record()->processId, pid);
    EXPECT_EQ(lab->record()->state, state::Running);
    // Nothing of the user's is left behind, stopped or not.
    EXPECT_EQ(processesOf(user.uid()), std::vector<pid_t>{});
}

// The user's folder is served by a file system that takes the check's open and never answers it (a user's own
// FUSE server with user_allow_other): the child that checks the folder as the user cannot end even when killed.
// The service answers the request with its error at the deadline and answers others, reaps the child once the
// file system lets it go, and stops without waiting for such a child.
TEST_F(HostileUserTest, AFolderThatHoldsTheCheckForeverCostsOneDeadline) {
    const auto held = lab->stateDir() / ("held-" + user.name());
    std::filesystem::create_directories(held);
    // Mounted before the supervisor starts, so that the service's mount namespace has it too.
    const auto fuse = std::make_unique<tavro::test::HeldFuseMount>(held);
    if (!fuse->valid()) {
        GTEST_SKIP() << fuse->whyNot();
    }
    const uint32_t pid = startRunning();
    const auto deadline = milliseconds(5000); // the product's; the check is what is measured
    const auto ask = [&] {
        const std::string request = R"({"message_type":31,"output_path":")" + held.string() + "\"}\n";
        const std::string path = socketPath;
        return forkAsUser(user, [request, path] {
            const int fd = connectTo(path);
            if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
                return 2;
            }
            std::string received;
            char buffer[4096];
            for (const long long end = nowMs() + 30000; nowMs() < end;) {
                pollfd entry{fd, POLLIN, 0};
                if (::poll(&entry, 1, 100) == 1) {
                    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n <= 0) {
                        return 3;
                    }
                    received.append(buffer, static_cast<size_t>(n));
                    if (received.find("invalid output path") != std::string::npos) {
                        return 0;
                    }
                }
            }
            return 4;
        });
    };

    const auto start = steady_clock::now();
    const pid_t asker = ask();
    ASSERT_GT(asker, 0);
    for (int i = 0; i < 500 && fuse->held() == 0; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_EQ(fuse->held(), 1u) << "the check never reached the file system";
    const auto rootAnswered = rootIsAnswered(seconds(30));
    EXPECT_EQ(exitCodeOf(asker), 0);
    const auto userAnswered = duration_cast<milliseconds>(steady_clock::now() - start);
    ASSERT_TRUE(rootAnswered.has_value()) << "the service no longer answers";
    EXPECT_LT(*rootAnswered, deadline + seconds(3));
    EXPECT_LT(userAnswered, deadline + seconds(3));
    // The child is still there, killed and held; the service runs on.
    const auto children = processesOf(user.uid());
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(lab->record()->processId, pid);
    const auto waitUntilGone = [&](pid_t child) {
        for (int i = 0; i < 500 && ::kill(child, 0) == 0; ++i) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        return ::kill(child, 0) != 0;
    };
    // Let go, it ends and the service reaps it: not even a zombie is left.
    fuse->release();
    EXPECT_TRUE(waitUntilGone(children.front()));
    EXPECT_EQ(processesOf(user.uid()), std::vector<pid_t>{});
    EXPECT_EQ(lab->record()->processId, pid);

    // A service that still has such a child stops all the same, within its usual time.
    fuse->hold();
    const pid_t again = ask();
    ASSERT_GT(again, 0);
    EXPECT_EQ(exitCodeOf(again), 0);
    ASSERT_EQ(fuse->held(), 1u);
    const auto stopping = steady_clock::now();
    EXPECT_EQ(lab->service({"--stop"}).exitCode, 0);
    EXPECT_TRUE(lab->waitForState(state::Stopped, 0, 20000));
    EXPECT_LT(steady_clock::now() - stopping, seconds(15));
    fuse->release();
}

// The user's folder is served by a file system that answers everything but the look-up of a name in it, which it
// holds for ever. Only a child acting as the user asks it whether the archive's name is free: the request gets its
// error at that child's deadline, the service answers others throughout, and it stops when asked.
TEST_F(HostileUserTest, AFolderThatNeverAnswersTheArchiveNameHoldsNoThreadOfTheService) {
    const auto held = lab->stateDir() / ("lookups-" + user.name());
    std::filesystem::create_directories(held);
    // Mounted before the supervisor starts, so that the service's mount namespace has it too.
    const auto fuse = std::make_unique<tavro::test::HeldFuseMount>(held, tavro::test::HeldFuseMount::Holds::Lookups);
    if (!fuse->valid()) {
        GTEST_SKIP() << fuse->whyNot();
    }
    startRunning();
    const auto deadline = milliseconds(5000); // the product's
    const std::string request = R"({"message_type":31,"output_path":")" + held.string() + "\"}\n";
    const std::string path = socketPath;
    const auto start = steady_clock::now();
    const pid_t asker = forkAsUser(user, [request, path] {
        const int fd = connectTo(path);
        if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
            return 2;
        }
        std::string received;
        char buffer[4096];
        for (const long long end = nowMs() + 20000; nowMs() < end;) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 100) == 1) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    return 3;
                }
                received.append(buffer, static_cast<size_t>(n));
                if (received.find("invalid output path") != std::string::npos) {
                    return 0;
                }
            }
        }
        return 4;
    });
    ASSERT_GT(asker, 0);
    for (int i = 0; i < 500 && fuse->held() == 0; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(fuse->held(), 1u) << "the look-up never reached the file system";
    // While the look-up is held, the service answers (the user's connection holds the one client slot).
    EXPECT_TRUE(answersAConnection(socketPath, seconds(3)));
    const int asked = exitCodeOf(asker);
    const auto userAnswered = steady_clock::now() - start;
    if (asked != 0) {
        fuse->release(); // a thread of the service held in the look-up goes on once answered
    }
    EXPECT_EQ(asked, 0);
    EXPECT_LT(userAnswered, deadline + seconds(3));
    const auto answered = rootIsAnswered(seconds(10));
    ASSERT_TRUE(answered.has_value()) << "the service no longer answers";
    EXPECT_LT(*answered, seconds(5));

    const auto stopping = steady_clock::now();
    EXPECT_EQ(lab->service({"--stop"}).exitCode, 0);
    const bool stopped = lab->waitForState(state::Stopped, 0, 20000);
    const auto stopTook = steady_clock::now() - stopping;
    fuse->release();
    EXPECT_TRUE(stopped);
    EXPECT_LT(stopTook, seconds(15));
}

// A burst of diagnostics lines on one connection into a folder whose file system holds every open: one request is
// in progress, every further one is refused at once with "already running", the service answers others
// throughout, and the one child held is the only one started.
TEST_F(HostileUserTest, ABurstOfDiagnosticsRequestsRunsOneAndRefusesTheRestAtOnce) {
    const auto held = lab->stateDir() / ("slow-" + user.name());
    std::filesystem::create_directories(held);
    const auto fuse = std::make_unique<tavro::test::HeldFuseMount>(held);
    if (!fuse->valid()) {
        GTEST_SKIP() << fuse->whyNot();
    }
    startRunning();
    constexpr int burst = 12;
    const auto deadline = milliseconds(5000); // the product's
    const std::string line = R"({"message_type":31,"output_path":")" + held.string() + "\"}\n";
    std::string lines;
    for (int i = 0; i < burst; ++i) {
        lines += line;
    }
    const std::string path = socketPath;
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // Reports how many refusals came, after how long the last of them, and after how long the one error.
    const pid_t asker = forkAsUser(user, [&] {
        const int fd = connectTo(path);
        const long long sent = nowMs();
        if (fd < 0 || ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(lines.size())) {
            return 2;
        }
        long long result[3] = {0, -1, -1};
        std::string received;
        char buffer[4096];
        for (const long long end = sent + 30000; nowMs() < end && result[2] < 0;) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 100) != 1) {
                continue;
            }
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            received.append(buffer, static_cast<size_t>(n));
            for (size_t end = received.find('\n'); end != std::string::npos; end = received.find('\n')) {
                const std::string reply = received.substr(0, end);
                received.erase(0, end + 1);
                if (reply.find("already running") != std::string::npos) {
                    ++result[0];
                    result[1] = nowMs() - sent;
                } else if (reply.find("invalid output path") != std::string::npos) {
                    result[2] = nowMs() - sent;
                }
            }
        }
        return ::write(report[1], result, sizeof result) == sizeof result ? 0 : 3;
    });
    ASSERT_GT(asker, 0);
    ::close(report[1]);
    for (int i = 0; i < 500 && fuse->held() == 0; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(answersAConnection(socketPath, seconds(3)));
    long long result[3] = {0, -1, -1};
    EXPECT_EQ(::read(report[0], result, sizeof result), static_cast<ssize_t>(sizeof result));
    ::close(report[0]);
    const int asked = exitCodeOf(asker);
    const size_t heldChildren = fuse->held();
    fuse->release();
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(result[0], burst - 1);
    EXPECT_GE(result[1], 0);
    EXPECT_LT(result[1], 2000) << "the refusals waited";
    EXPECT_GE(result[2], 0) << "the request in progress never ended";
    EXPECT_LT(result[2], deadline.count() + 3000);
    EXPECT_EQ(heldChildren, 1u);
    const auto answered = rootIsAnswered(seconds(10));
    ASSERT_TRUE(answered.has_value()) << "the service no longer answers";
    EXPECT_LT(*answered, seconds(5));
    EXPECT_EQ(lab->service({"--stop"}).exitCode, 0);
    EXPECT_TRUE(lab->waitForState(state::Stopped, 0, 15000));
}

// A client that sends large requests and never reads: neither its requests nor the replies waiting for it grow the
// service beyond a bound. Long request fields are not echoed back whole; replies that are large by nature end the
// connection once too many wait unread.
TEST_F(HostileUserTest, AClientThatNeverReadsCannotGrowTheService) {
    // Memory the sanitizer holds back after a free would count as growth.
    const QByteArray sanitizerOptions = qgetenv("ASAN_OPTIONS");
    qputenv("ASAN_OPTIONS", sanitizerOptions + ":quarantine_size_mb=0");
    const uint32_t pid = startRunning();
    qputenv("ASAN_OPTIONS", sanitizerOptions);

    // A configuration of about 900 KiB, which any user may read back with message 9.
    const QString bigName(900 * 1024, 'n');
    const QString config = QString(R"({"message_type": 7, "message": {"gui_client_options": {}, "profiles": [{"id":
        "{11111111-1111-1111-1111-111111111111}", "name": "%1", "source": "json", "profile_options":
        {"autoselect": true, "autoconnect": false}, "data": {"type": "password", "server": "gw.corp.example",
        "login": "someone"}}]}})")
                               .arg(bigName)
                               .replace('\n', ' ');
    const auto stored = lab->pipe({config}, {"SetJsonConfigResponse"});
    ASSERT_EQ(stored.exitCode, 0) << stored.err;
    ASSERT_EQ(ServiceLab::messages(stored).back().value("message").toString(), "ok");

    const std::string megabyte(1024 * 1024, 'p');
    const struct {
        const char* what;
        std::string request;
        bool dropped;
    } cases[] = {
        {"refusals of long paths", R"({"message_type":31,"output_path":"/)" + megabyte + "\"}\n", false},
        {"large replies", R"({"message_type":9,"padding":")" + megabyte + "\"}\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const long before = peakRssKiB(pid);
        int report[2];
        int go[2];
        ASSERT_EQ(::pipe(report), 0);
        ASSERT_EQ(::pipe(go), 0);
        const std::string& request = c.request;
        const std::string path = socketPath;
        const pid_t client = forkAsUser(user, [&] {
            const int fd = connectTo(path);
            if (fd < 0) {
                return 2;
            }
            int sent = 0;
            while (sent < 150 &&
                   ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
                ++sent;
            }
            // Whether the service has dropped the connection: a hang-up within a few seconds.
            pollfd entry{fd, POLLRDHUP, 0};
            const char dropped = ::poll(&entry, 1, 5000) == 1 && (entry.revents & (POLLHUP | POLLRDHUP)) ? 1 : 0;
            const char answer[2] = {static_cast<char>(sent), dropped};
            if (::write(report[1], answer, sizeof answer) != sizeof answer) {
                return 3;
            }
            char wait = 0;
            return ::read(go[0], &wait, 1) == 1 ? 0 : 4; // the connection stays open, unread, until then
        });
        ASSERT_GT(client, 0);
        ::close(report[1]);
        ::close(go[0]);
        char answer[2] = {0, 0};
        EXPECT_EQ(::read(report[0], answer, sizeof answer), 2);
        EXPECT_EQ(answer[1] != 0, c.dropped);
        if (!c.dropped) {
            EXPECT_EQ(static_cast<unsigned char>(answer[0]), 150u);
        }
        EXPECT_EQ(::write(go[1], "x", 1), 1);
        ::close(report[0]);
        ::close(go[1]);
        EXPECT_EQ(exitCodeOf(client), 0);

        // Answered once the client is gone, by the same process: everything the client sent has been handled.
        ASSERT_TRUE(rootIsAnswered(seconds(60)).has_value());
        EXPECT_EQ(lab->record()->processId, pid);
        const long growthMiB = (peakRssKiB(pid) - before) / 1024;
        EXPECT_LT(growthMiB, 64) << "peak resident size before: " << before / 1024 << " MiB";
    }
}

// Any user may turn on debug logging. The device key that root then installs in a bundle never reaches a file
// that user can read: the service logs the request with the key's body masked.
TEST_F(HostileUserTest, DebugLogsShowTheUserNoKeyRootInstalls) {
    startRunning();
    const auto debug =
        lab->pipe({R"({"message_type": 34, "log_level": "debug"})", R"({"message_type": 36, "value": true})"},
                  {"SetLogLevel", "SetLogToFile"}, user.name());
    ASSERT_EQ(debug.exitCode, 0) << debug.err;

    const X509Certificate device("CN=device.corp.example", 30, X509Certificate::KeyType::EC);
    const std::string key = device.getPrivateKeyPem();
    const QString bundle = QString::fromStdString(device.getCertPem() + key);
    const QJsonObject install{{"message_type", 41}, {"cert", bundle}, {"private_key", ""}};
    const auto installed =
        lab->pipe({QString::fromUtf8(QJsonDocument(install).toJson(QJsonDocument::Compact))}, {"Set3faCertResponse"});
    ASSERT_EQ(installed.exitCode, 0) << installed.err;

    // The request was logged, masked.
    std::ifstream records(lab->stateDir() / "eventlog" / "Application.log");
    const std::string logged{std::istreambuf_iterator<char>(records), {}};
    EXPECT_NE(logged.find("-----BEGIN PRIVATE KEY-----*****-----END PRIVATE KEY-----"), std::string::npos);

    // Every file the user can read, searched as the user, for every line of the key's body.
    QStringList grep = {"-u", QString::fromStdString(user.name()), "--", "grep", "-rlsF"};
    std::istringstream lines(key);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.rfind("-----", 0) != 0) {
            grep += {"-e", QString::fromStdString(line)};
        }
    }
    grep += QString::fromStdString(lab->stateDir().string());
    QProcess search;
    search.start("runuser", grep);
    ASSERT_TRUE(search.waitForFinished(60000));
    EXPECT_EQ(search.readAllStandardOutput().toStdString(), "");
}

// The user opens every file of the event-log folder it can and holds a lock on each, shared and then exclusive,
// while it drives root's channel past its rotation point with debug records: the service goes on answering, stops
// when asked, and the channel keeps to its size (a test setting here).
TEST_F(HostileUserTest, LocksOnTheEventLogFilesHoldNoThreadOfTheService) {
    constexpr unsigned maxSize = 1024 * 1024;
    platform::openRegistryPath("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application")
        ->setValue("MaxSize", maxSize);
    startRunning();
    const auto debug = lab->pipe({R"({"message_type": 34, "log_level": "debug"})"}, {"SetLogLevel"}, user.name());
    ASSERT_EQ(debug.exitCode, 0) << debug.err;
    const auto folder = lab->stateDir() / "eventlog";
    const auto channel = folder / "Application.log";

    // Each request is logged at debug level, cut to a record's bound, of what the channel's escaping lengthens
    // most: what the budgets of two accounts let through takes the channel past half its size.
    QStringList requests;
    QStringList replies;
    const QString pad(40 * 1024, '&');
    for (int i = 0; i < 150; ++i) {
        requests << QString(R"({"message_type": 9, "pad": "%1"})").arg(pad);
        replies << "13";
    }
    for (const int lock : {LOCK_SH, LOCK_EX}) {
        SCOPED_TRACE(lock == LOCK_SH ? "shared locks" : "exclusive locks");
        if (lock == LOCK_EX) {
            // An account's lines are drawn from its budget for the process's life: a new process drives the
            // channel past its rotation point again.
            ASSERT_EQ(lab->service({"--stop"}).exitCode, 0);
            ASSERT_TRUE(lab->waitForState(state::Stopped, 0, 20000));
            ASSERT_EQ(lab->service({"--start"}).exitCode, 0);
            ASSERT_TRUE(lab->waitForState(state::Running));
            ASSERT_TRUE(lab->waitForClients());
        }
        // Every name the folder holds, as root sees it, and the previous file that a rotation makes.
        std::vector<std::string> names = {channel.string() + ".1"};
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            names.push_back(entry.path().string());
        }
        int ready[2];
        int release[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(release), 0);
        const pid_t holder = forkAsUser(user, [&] {
            ::close(ready[0]);
            ::close(release[1]);
            char held = 0;
            for (const auto& name : names) {
                const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
                held = static_cast<char>(held + (fd >= 0 && ::flock(fd, lock | LOCK_NB) == 0));
            }
            char wait = 0;
            return ::write(ready[1], &held, 1) == 1 && ::read(release[0], &wait, 1) >= 0 ? 0 : 1;
        });
        ASSERT_GT(holder, 0);
        ::close(ready[1]);
        ::close(release[0]);
        char held = 0;
        EXPECT_EQ(::read(ready[0], &held, 1), 1);
        ::close(ready[0]);
        EXPECT_GE(held, 1); // the channel file at least
        const auto letGo = [&] {
            ::close(release[1]);
            return exitCodeOf(holder);
        };

        // The user's and root's, each within its account's budget.
        const auto driven = lab->pipe(requests, replies, user.name(), {}, 20000);
        EXPECT_EQ(driven.exitCode, 0) << driven.err;
        const auto drivenByRoot = lab->pipe(requests, replies, {}, {}, 20000);
        EXPECT_EQ(drivenByRoot.exitCode, 0) << drivenByRoot.err;
        const auto answered = rootIsAnswered(seconds(15));
        if (!answered) {
            letGo();
            FAIL() << "the service no longer answers";
        }
        EXPECT_LT(*answered, seconds(5));
        std::error_code error;
        EXPECT_TRUE(std::filesystem::exists(channel.string() + ".1", error));
        EXPECT_LE(std::filesystem::file_size(channel, error) +
                      std::filesystem::file_size(channel.string() + ".1", error),
                  maxSize);
        if (lock == LOCK_EX) {
            const auto stopped = lab->service({"--stop"});
            EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
            EXPECT_TRUE(lab->waitForState(state::Stopped, 0, 10000));
        }
        EXPECT_EQ(letGo(), 0);
    }
}

// The account has a file system mounted over its own hive folder that never answers a look at its attributes (root's
// mount stands in for the account's own, made with user_allow_other): the account's connections cost the service
// no wait, nobody asks that file system anything, and root is answered at once throughout.
TEST_F(HostileUserTest, AMountOverItsOwnHiveFolderHoldsNoThreadOfTheService) {
    ASSERT_TRUE(platform::provideUserHive(user.uid()));
    const auto folder = lab->stateDir() / "registry" / "HKEY_USERS" / platform::accounts::accountForUid(user.uid()).sid;
    // Mounted before the supervisor starts, so that the service's mount namespace has it too.
    const auto fuse =
        std::make_unique<tavro::test::HeldFuseMount>(folder, tavro::test::HeldFuseMount::Holds::Attributes);
    if (!fuse->valid()) {
        GTEST_SKIP() << fuse->whyNot();
    }
    startRunning();
    for (int i = 0; i < 3; ++i) {
        const auto start = steady_clock::now();
        const auto run = lab->pipe({R"({"message_type": 9})"}, {"13"}, user.name(), {}, 10000);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_LT(steady_clock::now() - start, seconds(5));
        const auto answered = rootIsAnswered(seconds(10));
        ASSERT_TRUE(answered.has_value()) << "the service no longer answers";
        EXPECT_LT(*answered, seconds(3));
    }
    EXPECT_EQ(fuse->held(), 0u);
    const auto stopped = lab->service({"--stop"});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
    EXPECT_TRUE(lab->waitForState(state::Stopped, 0, 10000));
}

// Before another account's first connection the user tries to take the name of its hive folder (a folder, a file,
// a link: anything to mount on, too); then it spoils its own hive folder before each of twenty connections of its own.
// No name can be taken, the other account's saved password is kept, and neither the registry folder nor root's
// quarantine grows with the connections.
TEST_F(HostileUserTest, NoHiveNameCanBeTakenAndSpoilingItsOwnCostsRootNothing) {
    TestUser victim("tavrohv");
    ASSERT_TRUE(victim.valid());
    std::filesystem::create_hard_link(tavro::test::stateToolPath(), lab->programDir() / "tavro-state");
    const auto home = lab->stateDir() / "home-victim";
    std::filesystem::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), victim.uid(), victim.gid()), 0);
    ::chmod(home.c_str(), 0700);
    startRunning();
    const auto registry = lab->stateDir() / "registry";
    const auto users = registry / "HKEY_USERS";
    const auto sidOf = [](const TestUser& account) { return platform::accounts::accountForUid(account.uid()).sid; };
    const std::string victimFolder = (users / sidOf(victim)).string();
    const auto asUser = [&](const std::string& command) {
        return tavro::test::runCommand(
            "runuser", {"-u", QString::fromStdString(user.name()), "--", "sh", "-c", QString::fromStdString(command)});
    };
    const struct {
        const char* what;
        std::string command;
    } plants[] = {
        {"a folder", "mkdir -m 0700 " + victimFolder},
        {"a folder others can write", "mkdir -m 0777 " + victimFolder},
        {"a file", "touch " + victimFolder},
        {"a link", "ln -s " + own.string() + " " + victimFolder},
    };
    for (const auto& plant : plants) {
        SCOPED_TRACE(plant.what);
        EXPECT_NE(asUser(plant.command).exitCode, 0);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(victimFolder)));
    }

    // The victim's first connection makes its folder; its saved password is kept.
    const auto connected = lab->pipe({R"({"message_type": 9})"}, {"13"}, victim.name());
    ASSERT_EQ(connected.exitCode, 0) << connected.err;
    const auto asVictim = [&](const QStringList& arguments) {
        return tavro::test::runCommand(
            "runuser", QStringList{"-u", QString::fromStdString(victim.name()), "--", "env",
                                   "USERPROFILE=" + QString::fromStdString(home.string()),
                                   "TAVRO_STATE_DIR=" + QString::fromStdString(lab->stateDir().string()),
                                   QString::fromStdString((lab->programDir() / "tavro-state").string())} +
                           arguments);
    };
    const auto saved = asVictim({"profiles", "save", "alice", "gw.test", "secret"});
    ASSERT_EQ(saved.exitCode, 0) << saved.err.toStdString();
    EXPECT_EQ(saved.err.indexOf("are not kept"), -1) << saved.err.toStdString();

    // The user's own folder, spoiled before each of its connections in turn: open to all, its hive a link to a
    // file of root's, a FIFO, a folder.
    const auto rootOnly = lab->stateDir() / "root-only";
    std::ofstream(rootOnly) << "root's\n";
    ::chmod(rootOnly.c_str(), 0600);
    const std::string ownFolder = (users / sidOf(user)).string();
    const std::string hive = ownFolder + "/ntuser.reg";
    const std::string spoils[] = {
        "chmod 0777 " + ownFolder,
        "chmod 0700 " + ownFolder + " && rm -rf " + hive + " && ln -s " + rootOnly.string() + " " + hive,
        "rm -rf " + hive + " && mkfifo " + hive,
        "rm -rf " + hive + " && mkdir " + hive + " && chmod 0777 " + ownFolder,
    };
    const auto count = [](const std::filesystem::path& dir) {
        std::error_code ignored;
        long entries = 0;
        for (auto it = std::filesystem::recursive_directory_iterator(dir, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            ++entries;
        }
        return entries;
    };
    ASSERT_EQ(lab->pipe({R"({"message_type": 9})"}, {"13"}, user.name()).exitCode, 0);
    const auto registryBefore = count(registry) - count(ownFolder);
    const auto quarantineBefore = count(platform::quarantineDirectory());
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(spoils[i % std::size(spoils)]);
        ASSERT_EQ(asUser(spoils[i % std::size(spoils)]).exitCode, 0);
        const auto run = lab->pipe({R"({"message_type": 9})"}, {"13"}, user.name());
        ASSERT_EQ(run.exitCode, 0) << run.err;
    }
    EXPECT_EQ(count(registry) - count(ownFolder), registryBefore);
    EXPECT_EQ(count(platform::quarantineDirectory()), quarantineBefore);
    struct stat info {};
    ASSERT_EQ(::stat(rootOnly.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_TRUE(rootIsAnswered(seconds(5)).has_value());

    // The victim's password is still there.
    EXPECT_EQ(asVictim({"profiles", "check", "alice", "gw.test", "secret"}).out.trimmed(), "same");
    ASSERT_EQ(::lstat(victimFolder.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, victim.uid());
}

// The user makes its own event-log file a sparse file of 15 TiB, which reads as zeros for hours: a collection reads
// the bound of it at most, ends as usual with one warning that says the bound, and the service stops when asked.
TEST_F(HostileUserTest, AHugeSparseEventLogFileOfItsOwnCostsACollectionTheBound) {
    startRunning();
    // The user's first connection has root make its event-log files.
    const auto connected = lab->pipe({R"({"message_type": 10})"}, {"PrintJsonConfigResponse"}, user.name());
    ASSERT_EQ(connected.exitCode, 0) << connected.err;
    const auto own = platform::eventlog::writerFile("Application", user.uid());
    ASSERT_TRUE(std::filesystem::is_regular_file(own));
    const std::string path = own.string();
    ASSERT_EQ(exitCodeOf(forkAsUser(user, [&] { return ::truncate(path.c_str(), 15LL << 40) == 0 ? 0 : 1; })), 0);

    const auto target = lab->stateDir() / "diagnostics";
    std::filesystem::create_directories(target);
    const auto start = steady_clock::now();
    const auto collected = lab->pipe(
        {QString(R"({"message_type": 31, "output_path": "%1"})").arg(QString::fromStdString(target.string()))},
        {"CollectResponse"}, {}, {}, 120000);
    ASSERT_EQ(collected.exitCode, 0) << collected.err;
    EXPECT_LT(steady_clock::now() - start, seconds(60));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target), {}), 1);
    // Once for each of the two collections of the log, the client's and the service's.
    std::ifstream records(platform::eventlog::channelFile("Application"));
    const std::string logged{std::istreambuf_iterator<char>(records), {}};
    const std::string warning = "older records of " + path + " passed over: a query reads at most the newest " +
                                std::to_string(platform::eventlog::maxReadSize("Application")) + " bytes";
    std::size_t count = 0;
    for (std::size_t at = logged.find(warning); at != std::string::npos; at = logged.find(warning, at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 2u);

    const auto stopped = lab->service({"--stop"});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
    EXPECT_TRUE(lab->waitForState(state::Stopped, 0, 20000));
}

namespace {

// One entry of the only archive in the folder.
QByteArray archiveEntry(const std::filesystem::path& folder, const std::string& entry) {
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        QProcess unzip;
        unzip.start("unzip", {"-p", QString::fromStdString(file.path().string()), QString::fromStdString(entry)});
        unzip.waitForFinished(60000);
        return unzip.readAllStandardOutput();
    }
    return {};
}

QString collectRequest(const std::filesystem::path& folder) {
    return QString(R"({"message_type": 31, "output_path": "%1"})").arg(QString::fromStdString(folder.string()));
}

} // namespace

// The user fills both its own event-log files to the bound with two-byte lines ("yes x") and asks for diagnostics:
// the collection ends within seconds, root writes one line for each file a query read, whatever their number of
// lines, so the service's first records stay in its channel, and root's own collection right after is not refused.
TEST_F(HostileUserTest, ItsOwnEventLogFilesFullOfLinesCostACollectionAFewLines) {
    startRunning();
    const std::string first = firstServiceRecord();
    ASSERT_FALSE(first.empty());
    const auto connected = lab->pipe({R"({"message_type": 10})"}, {"PrintJsonConfigResponse"}, user.name());
    ASSERT_EQ(connected.exitCode, 0) << connected.err;
    const std::string current = platform::eventlog::writerFile("Application", user.uid()).string();
    const std::string older = platform::eventlog::previousFile(current).string();
    const std::uint64_t fill = platform::eventlog::maxReadSize("Application") - 64 * 1024;
    ASSERT_EQ(exitCodeOf(forkAsUser(user,
                                    [&] {
                                        static char block[64 * 1024];
                                        for (std::size_t i = 0; i < sizeof block; i += 2) {
                                            block[i] = 'x';
                                            block[i + 1] = '\n';
                                        }
                                        for (const std::string* path : {&older, &current}) {
                                            const int fd = ::open(path->c_str(), O_WRONLY | O_TRUNC);
                                            for (std::uint64_t done = 0; fd >= 0 && done < fill; done += sizeof block) {
                                                if (::write(fd, block, sizeof block) != sizeof block) {
                                                    return 1;
                                                }
                                            }
                                            if (fd < 0 || ::close(fd) != 0) {
                                                return 1;
                                            }
                                        }
                                        return 0;
                                    })),
              0);

    auto start = steady_clock::now();
    const auto asked = lab->pipe({collectRequest(own)}, {"CollectResponse"}, user.name(), {}, 120000);
    ASSERT_EQ(asked.exitCode, 0) << asked.err;
    EXPECT_NE(asked.out.find("Diagnostics collected"), std::string::npos) << asked.out;
    EXPECT_LT(steady_clock::now() - start, seconds(30)) << "minutes rather than seconds";

    const auto target = lab->stateDir() / "diagnostics";
    std::filesystem::create_directories(target);
    start = steady_clock::now();
    std::optional<ServiceLab::Run> collected;
    while (!collected && steady_clock::now() - start < seconds(60)) {
        auto run = lab->pipe({collectRequest(target)}, {"CollectResponse"}, {}, {}, 60000);
        if (run.exitCode == 0 && run.out.find("already running") == std::string::npos) {
            collected = run;
        }
    }
    ASSERT_TRUE(collected.has_value()) << "root's collection was refused for a minute";
    EXPECT_NE(collected->out.find("Diagnostics collected"), std::string::npos) << collected->out;
    EXPECT_LT(steady_clock::now() - start, seconds(30));

    // Two collections, each a query of the client's records and one of the service's, each a line a file.
    EXPECT_EQ(timesLogged("unparsable record in " + older + ": "), 4u);
    EXPECT_EQ(timesLogged("unparsable record in " + current + ": "), 4u);
    EXPECT_EQ(timesLogged("Skipped an event-log line"), 8u) << [] {
        std::string all;
        std::ifstream records(platform::eventlog::channelFile("Application"));
        for (std::string line; std::getline(records, line);) {
            if (line.find("Skipped an event-log line") != std::string::npos) {
                all += line.substr(line.find("<Data>")) + "\n";
            }
        }
        return all;
    }();
    EXPECT_EQ(firstServiceRecord(), first) << "the service's first records were pushed out";

    EXPECT_EQ(lab->service({"--stop"}).exitCode, 0);
    EXPECT_TRUE(lab->waitForState(state::Stopped, 0, 20000));
}

// The user appends one record of its own, 145,000 elements deep within the bound of a record, to its own event-log
// file and asks for diagnostics: the collection is answered and passes the record over with one line, and the
// service keeps its process (reading the record's text overflowed the collection thread's stack).
TEST_F(HostileUserTest, ADeeplyNestedRecordOfItsOwnEndsNoCollectionAndNotTheService) {
    const uint32_t pid = startRunning();
    ASSERT_NE(pid, 0u);
    const auto connected = lab->pipe({R"({"message_type": 10})"}, {"PrintJsonConfigResponse"}, user.name());
    ASSERT_EQ(connected.exitCode, 0) << connected.err;
    const std::string path = platform::eventlog::writerFile("Application", user.uid()).string();

    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S.000000000Z", &utc);
    std::string line = R"(<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event"><System>)"
                       R"(<Provider Name="TavroService"/><EventID>1000</EventID><Level>4</Level>)"
                       R"(<TimeCreated SystemTime=")" +
                       std::string(stamp) + R"("/></System><EventData><Data>)";
    constexpr int depth = 145000;
    for (int i = 0; i < depth; ++i) {
        line += "<a>";
    }
    for (int i = 0; i < depth; ++i) {
        line += "</a>";
    }
    line += "</Data></EventData></Event>\n";
    ASSERT_LT(line.size(), platform::eventlog::maxRecordSize);
    ASSERT_EQ(exitCodeOf(forkAsUser(user,
                                    [&] {
                                        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
                                        const bool written = fd >= 0 && ::write(fd, line.data(), line.size()) ==
                                                                            static_cast<ssize_t>(line.size());
                                        return written && ::close(fd) == 0 ? 0 : 1;
                                    })),
              0);

    const auto asked = lab->pipe({collectRequest(own)}, {"CollectResponse"}, user.name(), {}, 120000);
    ASSERT_EQ(asked.exitCode, 0) << asked.err;
    EXPECT_NE(asked.out.find("Diagnostics collected"), std::string::npos) << asked.out;
    ASSERT_TRUE(lab->record().has_value());
    EXPECT_EQ(lab->record()->processId, pid) << "the service was restarted";
    EXPECT_EQ(timesLogged("Skipped an event-log record that is not readable XML"), 1u);
    EXPECT_TRUE(rootIsAnswered(seconds(20)).has_value());

    EXPECT_EQ(lab->service({"--stop"}).exitCode, 0);
    EXPECT_TRUE(lab->waitForState(state::Stopped, 0, 20000));
}

// 1,200 uids once connected (the test's stand-ins for accounts of a terminal server), each with its own event-log
// files, and the service at the common limit of 1,024 descriptors: a collection gives the records of the lowest and
// the highest, its memory grows within the writers' budget, and a client that connects meanwhile is answered.
TEST_F(HostileUserTest, ManyWritersCostACollectionAFewDescriptorsAndBoundedMemory) {
    // Memory the sanitizer holds back after a free would count as growth.
    const QByteArray sanitizerOptions = qgetenv("ASAN_OPTIONS");
    qputenv("ASAN_OPTIONS", sanitizerOptions + ":quarantine_size_mb=0");
    const uint32_t pid = startRunning();
    qputenv("ASAN_OPTIONS", sanitizerOptions);
    ASSERT_GT(pid, 0u);
    // The running service's limit, hard as well, so that nothing raises it.
    const rlimit limit{1024, 1024};
    ASSERT_EQ(::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, &limit, nullptr), 0);

    constexpr uid_t lowest = 300000;
    constexpr uid_t count = 1200;
    const uid_t highest = lowest + count - 1;
    const auto record = [](const std::string& text, const char* time) {
        return platform::eventlog::renderXml("Application",
                                             {"TavroClient", 1000, platform::eventlog::Level::Information, text}, time,
                                             1, 1, "host") +
               "\n";
    };
    const std::string older = record(std::string(200, 'o'), "2026-01-01T00:00:00.000000000Z");
    for (uid_t uid = lowest; uid <= highest; ++uid) {
        ASSERT_TRUE(platform::eventlog::provideWriterFiles("Application", uid));
        std::ofstream(platform::eventlog::writerFile("Application", uid), std::ios::app)
            << older << older << older << older;
    }
    // The lowest and the highest writer's newest records, of now.
    const std::time_t stamp = system_clock::to_time_t(system_clock::now());
    std::tm tm{};
    ::gmtime_r(&stamp, &tm);
    char now[64];
    std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%S.000000000Z", &tm);
    for (const uid_t uid : {lowest, highest}) {
        std::ofstream(platform::eventlog::writerFile("Application", uid), std::ios::app)
            << record("writer " + std::to_string(uid), now);
    }

    const long before = peakRssKiB(pid);
    const auto target = lab->stateDir() / "diagnostics";
    std::filesystem::create_directories(target);
    // Asked again while a probe below holds the one client slot for a moment.
    auto collection = std::async(std::launch::async, [&] {
        ServiceLab::Run run;
        for (const auto start = steady_clock::now(); steady_clock::now() - start < seconds(120);) {
            run = lab->pipe({collectRequest(target)}, {"CollectResponse"}, {}, {}, 120000);
            if (run.out.find("Diagnostics collected") != std::string::npos) {
                break;
            }
        }
        return run;
    });
    // A client connecting throughout is answered (with the refusal, as root's collection holds the one slot).
    int connections = 0;
    int unanswered = 0;
    while (collection.wait_for(milliseconds(200)) != std::future_status::ready) {
        ++connections;
        unanswered += answersAConnection(socketPath, seconds(5)) ? 0 : 1;
    }
    const auto collected = collection.get();
    ASSERT_EQ(collected.exitCode, 0) << collected.err;
    EXPECT_NE(collected.out.find("Diagnostics collected"), std::string::npos) << collected.out;
    EXPECT_EQ(unanswered, 0) << "of " << connections;
    const QByteArray clientLogs = archiveEntry(target, "logs/tavro_client_logs.json");
    for (const uid_t uid : {lowest, highest}) {
        EXPECT_TRUE(clientLogs.contains(QByteArray::fromStdString("writer " + std::to_string(uid))))
            << "writer " << uid;
    }
    // The writers' budget and a few MiB; a read buffer of 256 KiB for each file would be 600 MiB.
    const long grown = peakRssKiB(pid) - before;
    EXPECT_LT(grown * 1024, static_cast<long long>(platform::eventlog::maxWritersReadSize("Application") + (64 << 20)))
        << grown << " KiB";

    EXPECT_TRUE(std::filesystem::exists(socketPath));
    EXPECT_TRUE(answersAConnection(socketPath, seconds(5)));
    EXPECT_EQ(lab->service({"--stop"}).exitCode, 0);
    EXPECT_TRUE(lab->waitForState(state::Stopped, 0, 20000));
}

// A process whose uid is no account of the machine (a subordinate uid any user may map) connects, and a session is
// recorded for such a uid: root makes it neither a hive folder nor event-log files, while an account's first
// connection gets both.
TEST_F(HostileUserTest, AUidWithoutAnAccountIsGivenNoEntries) {
    constexpr uid_t stranger = 400000;
    constexpr uid_t recorded = 400001;
    platform::sessions::Session session;
    session.id = 7;
    session.user = "stranger";
    session.uid = recorded;
    ASSERT_TRUE(platform::sessions::upsert(session));
    startRunning();
    const std::string path = socketPath;
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(stranger) != 0 || ::setuid(stranger) != 0) {
            ::_exit(126);
        }
        const int fd = connectTo(path);
        pollfd entry{fd, POLLIN, 0};
        ::_exit(fd >= 0 && ::poll(&entry, 1, 10000) == 1 ? 0 : 1);
    }
    EXPECT_EQ(exitCodeOf(child), 0) << "the service did not answer";
    const auto connected = lab->pipe({R"({"message_type": 10})"}, {"PrintJsonConfigResponse"}, user.name());
    ASSERT_EQ(connected.exitCode, 0) << connected.err;

    const auto users = lab->stateDir() / "registry" / "HKEY_USERS";
    EXPECT_FALSE(std::filesystem::exists(users / ("S-1-22-1-" + std::to_string(stranger))));
    EXPECT_FALSE(std::filesystem::exists(users / ("S-1-22-1-" + std::to_string(recorded))));
    EXPECT_FALSE(std::filesystem::exists(platform::eventlog::writerFile("Application", stranger)));
    EXPECT_TRUE(std::filesystem::exists(users / ("S-1-22-1-" + std::to_string(user.uid()))));
    EXPECT_TRUE(std::filesystem::exists(platform::eventlog::writerFile("Application", user.uid())));
    EXPECT_EQ(lab->service({"--stop"}).exitCode, 0);
    EXPECT_TRUE(lab->waitForState(state::Stopped, 0, 20000));
}

// The service's descriptors run out while clients connect (a collection holding the files of many accounts would do
// it; here its limit is lowered to what it holds). The socket stays, the clients wait, one warning says so however
// often accepting is tried again, and once descriptors are free again the waiting clients and a new one are answered.
// The service also starts with its soft descriptor limit raised to the hard one, whatever it was given.
TEST_F(HostileUserTest, ClientsConnectingWhileTheServiceHasNoDescriptorLeftAreAnsweredOnceItHas) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GT(own.rlim_max, 512u);
    const rlimit lowered{own.rlim_max / 2, own.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0); // what the supervisor and so the service inherit
    const pid_t pid = static_cast<pid_t>(startRunning());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GT(pid, 0);
    rlimit raised{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, raised.rlim_max);
    // A client served first, as on any running machine (the sanitizer's first look at a type needs descriptors).
    ASSERT_TRUE(rootIsAnswered(seconds(10)).has_value());

    // The lowest descriptor number the service has free: as its limit, it leaves the service none.
    std::set<int> used;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        used.insert(std::stoi(entry.path().filename().string()));
    }
    int lowestFree = 0;
    while (used.count(lowestFree) != 0) {
        ++lowestFree;
    }
    const rlimit none{static_cast<rlim_t>(lowestFree), raised.rlim_max};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &none, nullptr), 0);
    // Given back on every way out, so that the service can still be stopped after a failure.
    const std::unique_ptr<const rlimit, std::function<void(const rlimit*)>> restore(
        &raised, [pid](const rlimit* limit) { ::prlimit(pid, RLIMIT_NOFILE, limit, nullptr); });

    // Clients connect and are not accepted; the service tries again and again meanwhile.
    std::vector<int> waiting;
    for (int i = 0; i < 5; ++i) {
        const int fd = connectTo(socketPath);
        ASSERT_GE(fd, 0) << "client " << i << ": " << std::strerror(errno);
        waiting.push_back(fd);
        std::this_thread::sleep_for(milliseconds(400));
    }
    struct stat info {};
    EXPECT_EQ(::lstat(socketPath.c_str(), &info), 0) << "the socket file is gone";
    EXPECT_TRUE(S_ISSOCK(info.st_mode));

    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &raised, nullptr), 0);
    // Each waiting client is answered: the first with the greeting, the others with the refusal while it holds
    // the one client slot.
    for (const int fd : waiting) {
        pollfd entry{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&entry, 1, 10000), 1);
        EXPECT_NE(entry.revents & POLLIN, 0);
        ::close(fd);
    }
    const auto answered = rootIsAnswered(seconds(20));
    ASSERT_TRUE(answered.has_value()) << "the service no longer answers";
    EXPECT_LT(*answered, seconds(10));
    EXPECT_EQ(lab->record()->processId, static_cast<uint32_t>(pid));
    EXPECT_EQ(::lstat(socketPath.c_str(), &info), 0);

    std::ifstream records(platform::eventlog::channelFile("Application"));
    const std::string logged{std::istreambuf_iterator<char>(records), {}};
    const std::string warning = "A client could not be accepted: errno = 24: ";
    std::size_t count = 0;
    for (std::size_t at = logged.find(warning); at != std::string::npos; at = logged.find(warning, at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1u);

    const auto stopped = lab->service({"--stop"});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
    EXPECT_TRUE(lab->waitForState(state::Stopped, 0, 20000));
    EXPECT_NE(::lstat(socketPath.c_str(), &info), 0) << "the service left its socket file behind";
}

namespace {

// What the asking client saw: requests sent and answered, the longest wait for an answer, and how it ended.
struct AskerReport {
    int asked = 0;
    int answered = 0;
    long long worstMs = 0;
    int ending = 0; // 0 it ran its time; 1 the service dropped it; 2 an answer never came
};

} // namespace

// Another account connects and closes without pause from two processes while B's client holds the service's one
// client slot and asks something every quarter second. Each of B's requests is answered within a moment, B keeps
// its connection and session, and the notices the refusals send B never pile up in its output (the service drops a
// client past 8 MiB unread).
class ConnectStormTest : public HostileUserTest {
protected:
    void stormWhileAnotherAsks(milliseconds storm) {
        TestUser asker("tavrohb");
        ASSERT_TRUE(asker.valid());
        const uint32_t pid = startRunning();
        const std::string path = socketPath;
        int ready[2];
        int report[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(report), 0);
        const long long askFor = storm.count() + 1000;
        const pid_t client = forkAsUser(asker, [&] {
            const int fd = connectTo(path);
            if (fd < 0) {
                return 2;
            }
            const char request[] = "{\"message_type\": 10}\n";
            const char answer[] = "\"message_type\":14";
            char line[4096];
            std::size_t lineLength = 0;
            bool greeted = false;
            AskerReport seen;
            long long askedAt = -1;
            long long nextAsk = 0;
            long long end = nowMs() + 20000; // the greeting, then the time asked for
            while (nowMs() < end || askedAt >= 0) {
                const long long now = nowMs();
                if (greeted && askedAt < 0 && now >= nextAsk && now < end) {
                    if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != sizeof request - 1) {
                        seen.ending = 1;
                        break;
                    }
                    askedAt = now;
                    nextAsk = now + 250;
                    ++seen.asked;
                }
                if (askedAt >= 0 && now - askedAt > 30000) {
                    seen.ending = 2;
                    break;
                }
                pollfd entry{fd, POLLIN, 0};
                if (::poll(&entry, 1, 20) != 1) {
                    continue;
                }
                char buffer[65536];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    seen.ending = 1;
                    break;
                }
                for (ssize_t i = 0; i < n; ++i) {
                    if (buffer[i] != '\n') {
                        if (lineLength < sizeof line - 1) {
                            line[lineLength++] = buffer[i];
                        }
                        continue;
                    }
                    line[lineLength] = '\0';
                    lineLength = 0;
                    if (!greeted && std::strstr(line, "\"message_type\":26") != nullptr) {
                        greeted = true; // the session is this client's: the storm may begin
                        end = nowMs() + askFor;
                        if (::write(ready[1], "r", 1) != 1) {
                            return 3;
                        }
                    }
                    if (askedAt >= 0 && std::strstr(line, answer) != nullptr) {
                        seen.worstMs = std::max(seen.worstMs, nowMs() - askedAt);
                        ++seen.answered;
                        askedAt = -1;
                    }
                }
            }
            return ::write(report[1], &seen, sizeof seen) == sizeof seen ? 0 : 3;
        });
        ASSERT_GT(client, 0);
        ::close(ready[1]);
        ::close(report[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the asking client was never greeted";
        ::close(ready[0]);

        std::vector<pid_t> stormers;
        for (int i = 0; i < 2; ++i) {
            stormers.push_back(forkAsUser(user, [&] {
                long long connections = 0;
                for (const long long end = nowMs() + storm.count(); nowMs() < end;) {
                    const int fd = connectTo(path);
                    if (fd >= 0) {
                        ++connections;
                        ::close(fd);
                    }
                }
                return connections > 100 ? 0 : 5;
            }));
            ASSERT_GT(stormers.back(), 0);
        }
        for (const pid_t stormer : stormers) {
            EXPECT_EQ(exitCodeOf(stormer), 0) << "the storm made hardly any connections";
        }
        AskerReport seen;
        EXPECT_EQ(::read(report[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
        ::close(report[0]);
        EXPECT_EQ(exitCodeOf(client), 0);

        EXPECT_EQ(seen.ending, 0) << (seen.ending == 1 ? "the service dropped B's client" : "an answer never came");
        EXPECT_GE(seen.asked, static_cast<int>(storm.count() / 250) * 3 / 4);
        EXPECT_EQ(seen.answered, seen.asked);
        EXPECT_LT(seen.worstMs, 2000) << "answered " << seen.answered << " of " << seen.asked;
        EXPECT_EQ(lab->record()->processId, pid);
        EXPECT_EQ(lab->record()->state, state::Running);
    }
};

TEST_F(ConnectStormTest, AnotherAccountsConnectLoopLeavesTheClientAnswered) {
    stormWhileAnotherAsks(seconds(12));
}

// Past the time at which B's unread notices once passed its output bound and cost it its session.
TEST_F(ConnectStormTest, AnotherAccountsConnectLoopForOverAMinuteDropsNothing) {
    stormWhileAnotherAsks(seconds(62));
}

namespace {

// One loop of an account's client: connect, take the greeting, send the lines, close, and again.
struct AccountLoop {
    const char* name;
    std::string lines;
};

std::string repeated(const std::string& line, int times) {
    std::string lines;
    for (int i = 0; i < times; ++i) {
        lines += line + "\n";
    }
    return lines;
}

} // namespace

// Whatever one account's client does in a loop, reconnecting each time, costs root's channel a bounded number of
// records a minute: the budget belongs to the account across its connections, faulty requests, codes nothing
// awaits and logins and logouts alike, at the default level and at debug, which any client may set. The service's
// first record stays in its channel (a small one here).
class AccountLoopTest : public HostileUserTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(AccountLoopTest, CostsRootsChannelABoundedNumberOfRecords) {
    constexpr unsigned maxSize = 2 * 1024 * 1024;
    platform::openRegistryPath("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application")
        ->setValue("MaxSize", maxSize);
    const uint32_t pid = startRunning();
    const std::string first = firstServiceRecord();
    ASSERT_NE(first, "");
    ASSERT_EQ(timesLogged("Service version: "), 1u);
    const std::string level = GetParam();
    if (level != "info") {
        const auto set = lab->pipe({QString(R"({"message_type": 34, "log_level": "%1"})").arg(level.c_str())},
                                   {"SetLogLevel"}, user.name());
        ASSERT_EQ(set.exitCode, 0) << set.err;
    }
    const std::vector<AccountLoop> loops = {
        {"type not a number", repeated(R"({"message_type":"x"})", 40)},
        {"unknown log level", repeated(R"({"message_type":34,"log_level":"x"})", 40)},
        {"administrator request", repeated(R"({"message_type":7,"message":{}})", 40)},
        {"claimed identity", repeated(R"({"message_type":20,"user_sid":"S-1-5-18","user_session_id":0})", 40)},
        {"unknown locale", repeated(R"({"message_type":22,"locale":"xx_XX"})", 40)},
        {"unknown type", repeated(R"({"message_type":9999})", 40)},
        {"broken line", repeated(R"({"message_type":)", 1)},
        {"second-factor codes", repeated(R"({"message_type":19,"2fa_code":"123456"})", 400)},
        {"logins and logouts", repeated(R"({"message_type":15,"ngfw_host":"127.0.0.1:9","login":"loop","password":"p"})"
                                        "\n"
                                        R"({"message_type":18})",
                                        20)},
    };
    constexpr auto loopTime = seconds(5);
    // One account's figure: at most 1,000 records in any minute, whatever it does.
    constexpr std::size_t perMinute = 1000;
    // What one mark costs root's channel: the records of another party than the loops' account.
    ASSERT_TRUE(markChannel("mark-cost-" + level + "-a"));
    ASSERT_TRUE(markChannel("mark-cost-" + level + "-b"));
    const std::size_t markRecords = recordsAfter("mark-cost-" + level + "-a");
    const auto loopsBegan = steady_clock::now();
    std::size_t total = 0;
    int round = 0;
    for (const auto& loop : loops) {
        SCOPED_TRACE(loop.name);
        const std::string marker = "loop-mark-" + level + "-" + std::to_string(++round);
        const auto marked = [&] { return markChannel(marker); };
        ASSERT_TRUE(marked());
        const std::string path = socketPath;
        const std::string& lines = loop.lines;
        const auto started = steady_clock::now();
        const pid_t looper = forkAsUser(user, [&] {
            long long connections = 0;
            char sink[65536];
            for (const long long end = nowMs() + loopTime.count() * 1000; nowMs() < end;) {
                const int fd = connectTo(path);
                if (fd < 0) {
                    continue;
                }
                pollfd entry{fd, POLLIN, 0};
                if (::poll(&entry, 1, 1000) == 1) {
                    ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
                }
                ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
                ::close(fd);
                ++connections;
            }
            return connections > 10 ? 0 : 5;
        });
        ASSERT_GT(looper, 0);
        EXPECT_EQ(exitCodeOf(looper), 0) << "the loop made hardly any connections";
        // Root is answered again once the loop's last requests are done.
        ASSERT_TRUE(rootIsAnswered(seconds(30)).has_value()) << "the service no longer answers";
        const double minutes = duration<double>(steady_clock::now() - started).count() / 60;
        const std::size_t records = recordsAfter(marker);
        total += records;
        std::cout << "[ loop ] " << level << " / " << loop.name << ": " << records << " records, "
                  << static_cast<long>(static_cast<double>(records) / minutes) << " a minute\n";
        EXPECT_LE(records, perMinute);
    }
    const auto minutesBegun = duration_cast<minutes>(steady_clock::now() - loopsBegan).count() + 1;
    EXPECT_LE(total, perMinute * static_cast<std::size_t>(minutesBegun) + loops.size() * markRecords)
        << markRecords << " records a mark";
    EXPECT_EQ(firstServiceRecord(), first) << "the service's first record was pushed out";
    EXPECT_EQ(timesLogged("Service version: "), 1u);
    EXPECT_EQ(lab->record()->processId, pid);
    std::cout << "[ loops ] " << level << ": " << total << " records in all\n";
    EXPECT_EQ(lab->service({"--stop"}).exitCode, 0);
    EXPECT_TRUE(lab->waitForState(state::Stopped, 0, 20000));
}

INSTANTIATE_TEST_SUITE_P(Levels, AccountLoopTest, ::testing::Values("info", "debug"));
