/*
 * Exercises DiagnosticsHandler end to end against real folders, users, groups and mounts, checking
 * both what its signals report and what ends up on disk. Most tests go through
 * HandlerTest::collectAs, which builds a fresh handler, sets the requester's credentials and
 * passes it to run. run waits in a nested event loop for the collected signal while recording
 * every progress signal. The fixture owns a test user, a scratch area and a folder that user owns.
 * TearDown resets the process-wide CollectSettings and PeerChild timeout that tests change, and
 * tempFolders looks for leftover staging folders after each run.
 */
#include "CollectSettings.h"
#include "DiagnosticsHandler.h"
#include "DiagnosticsSupport.h"
#include "EventLogSink.h"
#include "HeldFuseMount.h"
#include "StateDirFixture.h"
#include "platform/PeerChild.h"
#include "platform/StateDir.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTimer>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>

namespace fs = std::filesystem;
using tavro::test::runCommand;
using tavro::test::TestUser;

namespace {

// Everything one collection reported: progress tuples are (step, current, total, message) in
// arrival order, and code stays -1 if no collected signal arrived.
struct Outcome {
    int collectedCount = 0;
    std::string status;
    std::string message;
    int code = -1;
    std::string path;
    std::vector<std::tuple<int, int, int, std::string>> progress;
};

// Runs one collection through a real event loop: the signals arrive queued on this thread.
Outcome run(DiagnosticsHandler& handler, const std::string& dir) {
    Outcome outcome;
    QObject receiver;
    QEventLoop loop;
    QObject::connect(&handler, &DiagnosticsHandler::progress, &receiver,
                     [&](eDiagnostics::DiagnosticsStep step, int current, int total, const std::string& message) {
                         outcome.progress.emplace_back(static_cast<int>(step), current, total, message);
                     });
    QObject::connect(&handler, &DiagnosticsHandler::collected, &receiver,
                     [&](const std::string& status, const std::string& message,
                         eDiagnostics::DiagnosticsResultCode code, const std::string& path) {
                         // Counted rather than flagged, so a second collected signal for one
                         // request shows up as a count of 2.
                         ++outcome.collectedCount;
                         outcome.status = status;
                         outcome.message = message;
                         outcome.code = static_cast<int>(code);
                         outcome.path = path;
                         loop.quit();
                     });
    // Bounds the wait at 120000 ms (two minutes), so a handler that never emits collected fails
    // the test with collectedCount 0 instead of hanging.
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    handler.collect(dir);
    loop.exec();
    // The worker must be done before the handler goes out of scope with the caller.
    handler.waitForFinished();
    QCoreApplication::processEvents(); // anything queued after the result would show here
    return outcome;
}

// Staging folders are the temp directory's entries starting with "diagnostics_"; after most runs
// the tests expect none to remain.
std::vector<std::string> tempFolders() {
    std::vector<std::string> names;
    for (const auto& name : diag_test::entries(platform::tempDirectory())) {
        if (name.starts_with("diagnostics_")) {
            names.push_back(name);
        }
    }
    return names;
}

class HandlerTest : public tavro::test::StateDirFixture {
protected:
    void SetUp() override {
        StateDirFixture::SetUp();
        ASSERT_TRUE(m_user.valid());
        // The requester is the test user's uid and gid, with the first field left 0.
        m_requester = {0, m_user.uid(), m_user.gid()};
        // A folder owned by the test user with mode 0700, so only the requester (and root) can
        // write it.
        m_own = m_scratch.make("own", m_user.uid(), m_user.gid(), 0700);
    }
    void TearDown() override {
        // These settings are process-wide statics, so leaving one changed would affect every later
        // test.
        platform::PeerChild::setTimeout(platform::PeerChild::defaultTimeout);
        CollectSettings::setNativeReads(true);
        CollectSettings::setIpProgram("");
        // A detached (lazy) unmount drops the small tmpfs laid over the temp directory even if
        // something still holds it open.
        if (m_mounted) {
            ::umount2(platform::tempDirectory().c_str(), MNT_DETACH);
        }
        StateDirFixture::TearDown();
    }

    // A new handler per call keeps runs independent; tests that need a repeatable archive name
    // pass a fixed clock.
    Outcome collectAs(const std::string& dir, DiagnosticsHandler::Clock clock = {}) {
        DiagnosticsHandler handler(nullptr, std::move(clock));
        handler.setRequester(m_requester);
        return run(handler, dir);
    }

    TestUser m_user;
    platform::PeerCredentials m_requester;
    diag_test::ScratchDir m_scratch{"handler"};
    fs::path m_own;
    bool m_mounted = false;
};

TEST_F(HandlerTest, CollectsIntoTheRequestersFolder) {
    const auto outcome = collectAs(m_own.string());
    EXPECT_EQ(outcome.collectedCount, 1);
    EXPECT_EQ(outcome.status, "ok");
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.message, "Diagnostics collected: " + m_own.string());

    // Each of the five tasks reports step 0 (collecting) and then step 1 (archiving) with the same
    // index, so five tasks give ten events with total fixed at 5.
    const std::vector<std::tuple<int, int, int, std::string>> expected = {
        {0, 0, 5, "Collecting system info"},
        {1, 0, 5, "Archiving system/system_info.json"},
        {0, 1, 5, "Collecting Network"},
        {1, 1, 5, "Archiving system/network.json"},
        {0, 2, 5, "Collecting ClientLogCollectTask"},
        {1, 2, 5, "Archiving logs/tavro_client_logs.json"},
        {0, 3, 5, "Collecting ServiceLogCollectTask"},
        {1, 3, 5, "Archiving logs/tavro_service_logs.json"},
        {0, 4, 5, "Collecting Routes"},
        {1, 4, 5, "Archiving system/routes.json"},
    };
    EXPECT_EQ(outcome.progress, expected);

    const fs::path archive = outcome.path;
    EXPECT_EQ(archive.parent_path(), m_own);
    EXPECT_TRUE(archive.filename().string().starts_with("tavro-diagnostics-"));
    EXPECT_EQ(diag_test::entries(m_own), std::vector<std::string>{archive.filename().string()});
    struct stat st {};
    ASSERT_EQ(::lstat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, m_user.uid());
    // The archive belongs to the requester, not the service, and is read-only for everyone.
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_TRUE(tempFolders().empty());

    ASSERT_TRUE(diag_test::zipTestPasses(archive));
    const auto entries = diag_test::zipEntries(archive);
    const std::vector<std::string> names = {"system/system_info.json", "system/network.json",
                                            "logs/tavro_client_logs.json", "logs/tavro_service_logs.json",
                                            "system/routes.json"};
    ASSERT_EQ(entries.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(entries[i].name, names[i]);
        // Each entry is deflated and readable only by its owner.
        EXPECT_EQ(entries[i].method, "defN");
        EXPECT_EQ(entries[i].permissions, "-r--------");
    }
    const auto system = diag_test::entryJson(archive, "system/system_info.json").object();
    EXPECT_EQ(system["type"], "system_info");
    EXPECT_FALSE(system["data"].toObject()["os_name"].toString().isEmpty());
    EXPECT_EQ(system["data"].toObject()["arch"], "x86_64");
    const auto network = diag_test::entryJson(archive, "system/network.json").object();
    EXPECT_EQ(network["comp"], "network");
    EXPECT_TRUE(network["data"].isArray());
    const auto routes = diag_test::entryJson(archive, "system/routes.json").object();
    EXPECT_EQ(routes["comp"], "routes");
    EXPECT_TRUE(routes["data"].isArray());
}

TEST_F(HandlerTest, RequesterMustBeAbleToWriteTheFolder) {
    const auto rootOnly = m_scratch.make("root-only", 0, 0, 0755);
    fs::create_directory_symlink(rootOnly, m_scratch.path() / "link-to-root-only");
    std::ofstream(m_scratch.path() / "a-file") << "x";
    // Refused in order: a folder only root can write, a link to that folder, a relative path, a
    // missing path, a regular file, and the own folder with a trailing newline.
    const std::string refused[] = {
        rootOnly.string(),
        (m_scratch.path() / "link-to-root-only").string(),
        "relative/path",
        (m_scratch.path() / "missing").string(),
        (m_scratch.path() / "a-file").string(),
        m_own.string() + "\n",
    };
    for (const auto& dir : refused) {
        const auto outcome = collectAs(dir);
        EXPECT_EQ(outcome.collectedCount, 1);
        EXPECT_EQ(outcome.status, "error") << dir;
        EXPECT_EQ(outcome.code, 3);
        // The refused path is echoed verbatim in both the message and the path, and the refusal
        // happens before any progress is reported.
        EXPECT_EQ(outcome.message, "Diagnostics collection failed: invalid output path " + dir);
        EXPECT_EQ(outcome.path, dir);
        EXPECT_TRUE(outcome.progress.empty());
    }
    EXPECT_TRUE(diag_test::entries(rootOnly).empty());
    EXPECT_TRUE(tempFolders().empty());

    // No requester: refused too.
    DiagnosticsHandler anonymous;
    // A handler with no requester set refuses even the folder the test user owns.
    EXPECT_EQ(run(anonymous, m_own.string()).message,
              "Diagnostics collection failed: invalid output path " + m_own.string());
    // An empty path is rejected as bad syntax, with a different message but the same code 3.
    const auto empty = collectAs("");
    EXPECT_EQ(empty.message, "Invalid command syntax");
    EXPECT_EQ(empty.code, 3);
    EXPECT_TRUE(diag_test::entries(m_own).empty());
}

TEST_F(HandlerTest, SupplementaryGroupFolderIsAccepted) {
    // The group name is derived from the pid to avoid clashes, for example pid 123456 gives
    // "tvdg23456".
    const std::string group = "tvdg" + std::to_string(::getpid() % 100000);
    ASSERT_EQ(runCommand("groupadd", {QString::fromStdString(group)}).exitCode, 0);
    const auto cleanup = qScopeGuard([&] { runCommand("groupdel", {QString::fromStdString(group)}); });
    ASSERT_EQ(
        runCommand("usermod", {"-aG", QString::fromStdString(group), QString::fromStdString(m_user.name())}).exitCode,
        0);
    // getent prints name:password:gid:members, so field 2 is the gid; for example
    // "tvdg23456:x:1005:user" gives 1005.
    const auto gid =
        static_cast<gid_t>(QString::fromUtf8(runCommand("getent", {"group", QString::fromStdString(group)}).out)
                               .section(':', 2, 2)
                               .toUInt());
    // Root owns this folder, and only group membership lets the requester write to it.
    const auto shared = m_scratch.make("shared", 0, gid, 0770);
    const auto outcome = collectAs(shared.string());
    EXPECT_EQ(outcome.status, "ok") << outcome.message;
    struct stat st {};
    ASSERT_EQ(::lstat(outcome.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, m_user.uid());
}

TEST_F(HandlerTest, TakenArchiveNameIsNotReplaced) {
    const auto fixed = std::chrono::system_clock::now();
    // Both runs see the same instant, so they derive the same archive name.
    const auto clock = [fixed] { return fixed; };
    const auto first = collectAs(m_own.string(), clock);
    ASSERT_EQ(first.status, "ok");
    const fs::path name = fs::path(first.path).filename();

    // Same second again: the name is taken.
    const auto second = collectAs(m_own.string(), clock);
    EXPECT_EQ(second.message, "Diagnostics collection failed: impossible to save file with the name " + name.string());
    // The path still reports the name that was taken, and the first archive stays in place.
    EXPECT_EQ(second.path, first.path);

    // A link planted at the name, pointing at a root file: refused, the target untouched.
    const auto secret = m_scratch.make("root-only", 0, 0, 0755) / "secret";
    std::ofstream(secret) << "root's";
    fs::remove(first.path);
    fs::create_symlink(secret, first.path);
    const auto planted = collectAs(m_own.string(), clock);
    EXPECT_EQ(planted.message, "Diagnostics collection failed: impossible to save file with the name " + name.string());
    EXPECT_EQ(std::ifstream(secret).rdbuf() != nullptr, true);
    std::string content;
    // The target's first line must still read exactly as written, so the service did not write
    // through the link.
    std::getline(std::ifstream(secret) >> std::noskipws, content);
    EXPECT_EQ(content, "root's");
    EXPECT_TRUE(fs::is_symlink(first.path));
    EXPECT_TRUE(tempFolders().empty());
}

// The requester's folder is served by a file system that never answers the look-up of a name in it. Only a child
// acting as the requester asks it whether the archive's name is free: the collection ends with its error at that
// child's deadline, and the service's own thread never waits on the folder.
TEST_F(HandlerTest, AFolderThatNeverAnswersTheArchiveNameCostsOneDeadline) {
    using namespace std::chrono;
    const auto held = m_scratch.make("held", 0, 0, 0755);
    tavro::test::HeldFuseMount fuse(held, tavro::test::HeldFuseMount::Holds::Lookups);
    if (!fuse.valid()) {
        GTEST_SKIP() << fuse.whyNot();
    }
    const auto timeout = milliseconds(300);
    // The peer child gives up after 300 ms, and that deadline is what bounds the collection.
    platform::PeerChild::setTimeout(timeout);
    // A thread that waits on the folder would wait until the file system lets go: it does so late, so that the
    // test ends either way.
    std::promise<void> ended;
    // Releases the mount when the test signals the end, or after six seconds at the latest, so a
    // thread stuck on the folder cannot hang the test.
    auto letGo = std::async(std::launch::async, [&fuse, until = ended.get_future()] {
        until.wait_for(seconds(6));
        fuse.release();
    });
    const auto start = steady_clock::now();
    const auto outcome = collectAs(held.string());
    const auto took = steady_clock::now() - start;
    // Read before the release, while the look-up is still blocked.
    const auto heldNow = fuse.held();
    ended.set_value();
    letGo.get();
    // The total time must stay within the child's 300 ms deadline plus two seconds of slack.
    EXPECT_LT(took, timeout + seconds(2)) << duration_cast<milliseconds>(took).count() << " ms";
    EXPECT_EQ(outcome.collectedCount, 1);
    EXPECT_EQ(outcome.message, "Diagnostics collection failed: invalid output path " + held.string());
    EXPECT_TRUE(outcome.progress.empty());
    // The one look-up held is the child's.
    EXPECT_EQ(heldNow, 1u);
    EXPECT_TRUE(tempFolders().empty());
}

// A stop asked for ends the collection at its next step: the archive is not placed, the folder stays empty.
TEST_F(HandlerTest, StopEndsTheCollectionWithoutPlacingTheArchive) {
    DiagnosticsHandler handler;
    handler.setRequester(m_requester);
    // Asked for on the collection's own thread, once everything is collected: only the placing is left.
    QObject::connect(
        &handler, &DiagnosticsHandler::progress, &handler,
        [&handler](eDiagnostics::DiagnosticsStep step, int current, int total, const std::string&) {
            // The last Archiving event has current 4 of total 5; stopping there leaves only the
            // placing of the archive.
            if (step == eDiagnostics::Archiving && current == total - 1) {
                handler.requestStop();
            }
        },
        Qt::DirectConnection);
    const auto outcome = run(handler, m_own.string());
    EXPECT_EQ(outcome.collectedCount, 1);
    EXPECT_EQ(outcome.code, 3);
    EXPECT_TRUE(outcome.message.starts_with("Diagnostics critical error: ")) << outcome.message;
    // All ten progress events still arrive, so the stop took effect only at the placing.
    EXPECT_EQ(outcome.progress.size(), 10u);
    EXPECT_TRUE(diag_test::entries(m_own).empty());
    // A zero timeout succeeds only because run already waited for the worker.
    EXPECT_TRUE(handler.waitForFinished(std::chrono::milliseconds(0)));
}

TEST_F(HandlerTest, NoSecretReachesTheArchive) {
    auto logger =
        std::make_shared<spdlog::logger>("ServiceProbe", std::make_shared<tavro_logger::EventLogSink>("TavroService"));
    auto client =
        std::make_shared<spdlog::logger>("ClientProbe", std::make_shared<tavro_logger::EventLogSink>("TavroClient"));
    const auto key = runCommand("openssl", {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
    ASSERT_EQ(key.exitCode, 0);
    const std::string pem = key.out.toStdString();
    // Skips the PEM header line and takes the first 40 characters of the key body, which must not
    // appear in the archive even though the header line may.
    const std::string keyBody = pem.substr(pem.find('\n') + 1, 40);
    // The doubled braces are format escapes, so the logged text contains single braces and
    // JSON-like keys.
    logger->info(R"(Send message: {{"type":"auth","password":"Sup3rSecretPw","user":"alice"}})");
    logger->info(R"(Received: {{"access_token":"tok-1234567890","session_token":"sess-0987654321"}})");
    logger->info(R"(Device certificate: {{"private_key": "{}"}})", "kkkPRIVATEkkk");
    logger->info("Key made:\n{}", pem);
    client->info(R"(Login {{"password":"ClientSidePw","2fa_code":"424242"}})");

    const auto outcome = collectAs(m_own.string());
    ASSERT_EQ(outcome.status, "ok") << outcome.message;
    const auto service = diag_test::entryBytes(outcome.path, "logs/tavro_service_logs.json");
    const auto clientLogs = diag_test::entryBytes(outcome.path, "logs/tavro_client_logs.json");
    EXPECT_TRUE(service.contains("alice"));
    EXPECT_TRUE(service.contains("BEGIN PRIVATE KEY"));
    for (const char* secret :
         {"Sup3rSecretPw", "tok-1234567890", "sess-0987654321", "kkkPRIVATEkkk", "ClientSidePw", "424242"}) {
        EXPECT_FALSE(service.contains(secret)) << secret;
        EXPECT_FALSE(clientLogs.contains(secret)) << secret;
    }
    EXPECT_FALSE(service.contains(QByteArray::fromStdString(keyBody)));
    EXPECT_TRUE(clientLogs.contains("ClientProbe: Login"));
}

TEST_F(HandlerTest, FailingTaskLeavesNothingAndTheNextRunClearsUp) {
    // The channel path is a folder: the event-log query cannot read it.
    fs::create_directories(stateDir() / "eventlog" / "Application.log");
    const auto failed = collectAs(m_own.string());
    EXPECT_EQ(failed.collectedCount, 1);
    EXPECT_EQ(failed.message, "Diagnostics critical error: Failed to get query descriptor");
    EXPECT_EQ(failed.code, 3);
    EXPECT_EQ(fs::path(failed.path).parent_path(), m_own);
    // Two tasks give four events and the third task's collecting step gives the fifth.
    EXPECT_EQ(failed.progress.size(), 5u); // stopped at the third task's start
    EXPECT_TRUE(diag_test::entries(m_own).empty());
    // A failed run keeps its staging folder; it is cleared at the start of the next run.
    EXPECT_EQ(tempFolders().size(), 1u);

    // Only the collection's own folders go: not "diagnostics" itself, not other names, never through a link.
    const auto base = platform::tempDirectory();
    // "diagnostics" and "other_diagnostics_1" lack the "diagnostics_" prefix, and the symlink has
    // the prefix but points at a folder outside the temp directory.
    fs::create_directory(base / "diagnostics");
    fs::create_directory(base / "other_diagnostics_1");
    const auto elsewhere = m_scratch.make("elsewhere", 0, 0, 0755);
    std::ofstream(elsewhere / "keep") << "x";
    fs::create_directory_symlink(elsewhere, base / "diagnostics_2000-01-01T00-00-00");

    fs::remove(stateDir() / "eventlog" / "Application.log");
    const auto next = collectAs(m_own.string());
    EXPECT_EQ(next.status, "ok") << next.message;
    // The leftover folder from the failed run is gone, while the symlink and its target's contents
    // survive.
    EXPECT_EQ(tempFolders(), std::vector<std::string>{"diagnostics_2000-01-01T00-00-00"});
    EXPECT_TRUE(fs::exists(base / "diagnostics"));
    EXPECT_TRUE(fs::exists(base / "other_diagnostics_1"));
    EXPECT_TRUE(fs::exists(elsewhere / "keep"));
}

TEST_F(HandlerTest, FullTemporaryDiskFailsTheArchive) {
    // A 64 KiB tmpfs over the temp directory makes the staging area run out of space.
    ASSERT_EQ(::mount("tavro-diag-full", platform::tempDirectory().c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0);
    m_mounted = true;
    // More service records than 64 KiB hold, even compressed.
    auto logger =
        std::make_shared<spdlog::logger>("Filler", std::make_shared<tavro_logger::EventLogSink>("TavroService"));
    // Deterministic pseudo-random letters, so the records barely compress and the run repeats
    // identically.
    uint32_t state = 7;
    // 600 records of 200 letters is 120000 bytes; each letter carries under five bits, so even
    // compressed this is about 70 KB, which is over the 64 KiB limit.
    for (int i = 0; i < 600; ++i) {
        std::string noise;
        for (int j = 0; j < 200; ++j) {
            state = state * 1103515245 + 12345;
            noise += static_cast<char>('a' + (state >> 24) % 26);
        }
        logger->info("{}", noise);
    }
    const auto outcome = collectAs(m_own.string());
    EXPECT_EQ(outcome.collectedCount, 1);
    EXPECT_EQ(outcome.code, 3);
    EXPECT_TRUE(outcome.message.starts_with("Diagnostics critical error")) << outcome.message;
    EXPECT_TRUE(diag_test::entries(m_own).empty());
}

TEST_F(HandlerTest, ConsoleFallbacks) {
    // Native reads off makes network and routes come from the ip program, whose command line and
    // JSON stdout are stored.
    CollectSettings::setNativeReads(false);
    const auto viaIp = collectAs(m_own.string());
    ASSERT_EQ(viaIp.status, "ok") << viaIp.message;
    const auto network = diag_test::entryJson(viaIp.path, "system/network.json").object();
    EXPECT_EQ(network["data"].toObject()["cmd"], "ip -j address show");
    const auto printed = QJsonDocument::fromJson(network["data"].toObject()["stdout"].toString().toUtf8());
    EXPECT_TRUE(printed.isArray());
    EXPECT_FALSE(printed.array().isEmpty());
    const auto routes = diag_test::entryJson(viaIp.path, "system/routes.json").object();
    EXPECT_EQ(routes["data"].toObject()["cmd"], "ip -j -4 route show table main");
    // Removed so the next run, possibly within the same second, does not hit a taken archive name.
    fs::remove(viaIp.path);

    // A fallback that fails is stored as its error object; one that cannot start too, never as output.
    for (const std::string program : {"/bin/false", "/nonexistent/ip"}) {
        CollectSettings::setIpProgram(program);
        const auto failing = collectAs(m_own.string());
        ASSERT_EQ(failing.status, "ok") << failing.message;
        const auto error = diag_test::entryJson(failing.path, "system/network.json").object();
        EXPECT_TRUE(error.contains("os_version"));
        EXPECT_EQ(error["kernel"], "linux");
        EXPECT_EQ(error["data"].toObject()["cmd"], QString::fromStdString(program + " -j address show"));
        // /bin/false exits with 1, while a program that cannot start is recorded as -1.
        EXPECT_EQ(error["data"].toObject()["exit_code"], program == "/bin/false" ? 1 : -1);
        EXPECT_FALSE(error["data"].toObject().contains("stdout"));
        fs::remove(failing.path);
    }
}

} // namespace
