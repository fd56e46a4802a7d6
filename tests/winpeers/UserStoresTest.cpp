// What a plain user's processes keep for themselves: the client's settings hive, saved passwords and log file.
#include "HeldFuseMount.h"
#include "StateDirFixture.h"
#include "StateSeed.h"
#include "SystemFixtures.h"
#include "platform/Accounts.h"
#include "platform/LogLine.h"
#include "platform/Quarantine.h"
#include "platform/Registry.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <grp.h>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using tavro::test::CommandResult;
using tavro::test::runCommand;
using tavro::test::TestUser;

class UserStores : public tavro::test::StateDirFixture {
protected:
    void SetUp() override {
        StateDirFixture::SetUp();
        ASSERT_TRUE(user.valid());
        ASSERT_TRUE(bin.isValid());
        ASSERT_TRUE(homes.isValid());
        // Programs root runs sit where only root writes; each user writes only in its own folder.
        ::chmod(bin.path().toLocal8Bit().constData(), 0755);
        ::chmod(homes.path().toLocal8Bit().constData(), 0755);
        ::chmod(stateDir().c_str(), 0755);
        tool = bin.path() + "/tavro-state";
        std::filesystem::copy_file(tavro::test::stateToolPath(), tool.toStdString());
        home = homes.path() + "/" + QString::fromStdString(user.name());
        ASSERT_TRUE(QDir().mkdir(home));
        ASSERT_EQ(::chown(home.toLocal8Bit().constData(), user.uid(), user.gid()), 0);
        ::chmod(home.toLocal8Bit().constData(), 0700);
        // The service has run on this machine: the machine hive and HKEY_USERS exist.
        tavro::test::seedRegistryValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavro", "Installed", 1);
    }

    CommandResult asUser(const QStringList& arguments) const {
        return runCommand("runuser", QStringList{"-u", QString::fromStdString(user.name()), "--", "env",
                                                 "USERPROFILE=" + home, tool} +
                                         arguments);
    }

    std::filesystem::path hiveFolder() const {
        return stateDir() / "registry" / "HKEY_USERS" / ("S-1-22-1-" + std::to_string(user.uid()));
    }

    // The saved form of the profile's password in profiles.json.
    QString savedForm(const QString& login) const {
        QFile file(home + "/AppData/Local/Tavro/Agent/" TAVRO_PRODUCT_VERSION "/profiles.json");
        if (!file.open(QIODevice::ReadOnly)) {
            return "(no file)";
        }
        const QJsonArray profiles = QJsonDocument::fromJson(file.readAll()).object().value("profiles").toArray();
        for (const auto& entry : profiles) {
            if (entry.toObject().value("login").toString() == login) {
                return entry.toObject().value("password").toString();
            }
        }
        return "(no profile)";
    }

    TestUser user;
    QTemporaryDir bin;
    QTemporaryDir homes;
    QString tool;
    QString home;
};

int linesWith(const QByteArray& text, const char* fragment) {
    int count = 0;
    for (const auto& line : text.split('\n')) {
        count += line.contains(fragment) ? 1 : 0;
    }
    return count;
}

// A user's own process never makes its hive folder: before root has made it (at the user's first connection to the
// service) a password is not kept, nothing is created, and the log says the folder is not there yet. Once it is there,
// the user keeps a saved password across starts; when the key material cannot be stored, no new password is kept and
// the saved form already in the file is never erased.
TEST_F(UserStores, SavedPasswordOfAPlainUserIsKeptAndNeverErased) {
    const CommandResult early = asUser({"profiles", "save", "alice", "gw.test", "first secret"});
    EXPECT_EQ(linesWith(early.err, "are not kept"), 1) << early.err.toStdString();
    EXPECT_EQ(linesWith(early.err, "does not exist yet: the service makes it at this account's next connection"), 1)
        << early.err.toStdString();
    EXPECT_EQ(linesWith(early.err, "is not a folder of its own account closed to others"), 0)
        << early.err.toStdString();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(hiveFolder())));

    ASSERT_TRUE(platform::provideUserHive(user.uid()));
    const CommandResult saved = asUser({"profiles", "save", "alice", "gw.test", "first secret"});
    ASSERT_EQ(saved.exitCode, 0) << saved.err.toStdString();
    EXPECT_EQ(linesWith(saved.err, "E["), 0) << saved.err.toStdString();
    struct stat folder {};
    ASSERT_EQ(::lstat(hiveFolder().c_str(), &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_uid, user.uid());
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(savedForm("alice").size(), 44) << savedForm("alice").toStdString();

    const CommandResult again = asUser({"profiles", "check", "alice", "gw.test", "first secret"});
    EXPECT_EQ(again.out.trimmed(), "same") << again.err.toStdString();
    const QString form = savedForm("alice"); // each start writes the file anew

    // The hive can no longer be written (a folder of root's the user cannot write, without the key material).
    const auto kept = hiveFolder().string() + ".kept";
    ASSERT_EQ(::rename(hiveFolder().c_str(), kept.c_str()), 0);
    ASSERT_EQ(::mkdir(hiveFolder().c_str(), 0755), 0);
    const CommandResult unstorable = asUser({"profiles", "save", "alice", "gw.test", "second secret"});
    EXPECT_EQ(unstorable.exitCode, 0) << unstorable.err.toStdString();
    EXPECT_EQ(linesWith(unstorable.err, "are not kept"), 1) << unstorable.err.toStdString();
    EXPECT_EQ(savedForm("alice"), form) << "the saved form is left as it is";

    // With the key material back, the first password is still there.
    ASSERT_EQ(::rmdir(hiveFolder().c_str()), 0);
    ASSERT_EQ(::rename(kept.c_str(), hiveFolder().c_str()), 0);
    const CommandResult restored = asUser({"profiles", "check", "alice", "gw.test", "first secret"});
    EXPECT_EQ(restored.out.trimmed(), "same") << restored.err.toStdString();
}

// Another user's folder, or a link, planted in HKEY_USERS under this user's SID is not used.
TEST_F(UserStores, PlantedHiveFolderIsRefused) {
    TestUser other("tavroo");
    ASSERT_TRUE(other.valid());
    const auto target = stateDir() / "elsewhere";
    ASSERT_EQ(::mkdir(target.c_str(), 0777), 0);
    struct Plant {
        const char* what;
        std::function<void()> make;
    };
    const std::vector<Plant> plants = {
        {"another user's folder",
         [&] {
             ::mkdir(hiveFolder().c_str(), 0700);
             ::chown(hiveFolder().c_str(), other.uid(), other.gid());
         }},
        {"a folder others can write",
         [&] {
             ::mkdir(hiveFolder().c_str(), 0777);
             ::chmod(hiveFolder().c_str(), 0777);
             ::chown(hiveFolder().c_str(), user.uid(), user.gid());
         }},
        {"a link", [&] { std::filesystem::create_directory_symlink(target, hiveFolder()); }},
    };
    for (const auto& plant : plants) {
        SCOPED_TRACE(plant.what);
        plant.make();
        const CommandResult run = asUser({"profiles", "save", "alice", "gw.test", "secret"});
        EXPECT_NE(run.err.indexOf("is not a folder of its own account closed to others"), -1) << run.err.toStdString();
        EXPECT_EQ(linesWith(run.err, "are not kept"), 1) << run.err.toStdString();
        EXPECT_TRUE(std::filesystem::is_empty(target));
        std::filesystem::remove(hiveFolder());
    }
}

// Two users share one temporary folder; the one who plants a link at the other's old log name, or takes the
// name of the other's private folder, changes nothing the other writes.
TEST_F(UserStores, ClientLogIsPrivateToItsUser) {
    TestUser attacker("tavroa");
    ASSERT_TRUE(attacker.valid());
    QTemporaryDir shared;
    ASSERT_TRUE(shared.isValid());
    ::chmod(shared.path().toLocal8Bit().constData(), 01777);
    const QString client = bin.path() + "/TavroClient";
    std::filesystem::copy_file(tool.toStdString(), client.toStdString());
    const auto logAs = [&](const TestUser& who, const QString& text) {
        return runCommand("runuser", {"-u", QString::fromStdString(who.name()), "--", "env", "TMPDIR=" + shared.path(),
                                      client, "log-to-file", text});
    };
    const auto asAttacker = [&](const QStringList& command) {
        return runCommand("runuser", QStringList{"-u", QString::fromStdString(attacker.name()), "--"} + command);
    };
    const QString target = shared.path() + "/chosen-by-attacker";
    ASSERT_EQ(asAttacker({"sh", "-c", "echo untouched >" + target}).exitCode, 0);
    ASSERT_EQ(asAttacker({"ln", "-s", target, shared.path() + "/TavroClient_log.txt"}).exitCode, 0);

    // The attacker logs first; the victim still logs, to its own file.
    EXPECT_EQ(logAs(attacker, "attacker's line").exitCode, 0);
    const CommandResult victim = logAs(user, "victim's line");
    ASSERT_EQ(victim.exitCode, 0) << victim.err.toStdString();
    const QString folder = shared.path() + "/tavro-" + QString::number(user.uid());
    EXPECT_EQ(victim.out.trimmed(), folder + "/TavroClient_log.txt");
    QFile log(folder + "/TavroClient_log.txt");
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("victim's line"));
    struct stat info {};
    ASSERT_EQ(::lstat(folder.toLocal8Bit().constData(), &info), 0);
    EXPECT_EQ(info.st_uid, user.uid());
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // A folder or a link the attacker puts at the victim's folder name is refused, and nothing is written.
    std::filesystem::remove_all(folder.toStdString());
    const QString attackerFolder = shared.path() + "/tavro-" + QString::number(attacker.uid());
    for (const QStringList& plant :
         {QStringList{"mkdir", "-m", "0777", folder}, QStringList{"ln", "-s", attackerFolder, folder}}) {
        SCOPED_TRACE(plant.join(' ').toStdString());
        ASSERT_EQ(asAttacker(plant).exitCode, 0);
        const CommandResult refused = logAs(user, "victim's line");
        EXPECT_NE(refused.exitCode, 0);
        EXPECT_NE(refused.err.indexOf("is not private to this user"), -1) << refused.err.toStdString();
        std::filesystem::remove(folder.toStdString());
    }
    QFile chosen(target);
    ASSERT_TRUE(chosen.open(QIODevice::ReadOnly));
    EXPECT_EQ(chosen.readAll(), "untouched\n");
    QFile attackerLog(attackerFolder + "/TavroClient_log.txt");
    ASSERT_TRUE(attackerLog.open(QIODevice::ReadOnly));
    EXPECT_FALSE(attackerLog.readAll().contains("victim"));
}

// An HKEY_USERS an older version left open to all: whatever another account put there under this user's SID, and
// under the names an older version would have moved that entry to, a mount included, is taken over by root's first
// provide (the service's, when the user's client connects): planted entries go to root's quarantine, the folder
// becomes root's (0755), the user gets its own hive folder and keeps its saved passwords. Done once: later provides
// change nothing, and no account can plant again.
TEST_F(UserStores, AnOlderOpenUsersFolderIsTakenOverOnce) {
    TestUser other("tavroo");
    ASSERT_TRUE(other.valid());
    const auto users = hiveFolder().parent_path();
    const auto target = stateDir() / "elsewhere";
    ASSERT_EQ(::mkdir(target.c_str(), 0777), 0);
    struct Plant {
        const char* what;
        QString command; // run as the other user, with the name as $1
    };
    const QString folder = QString::fromStdString(hiveFolder().string());
    const std::vector<Plant> plants = {
        {"another user's folder", "mkdir -m 0700 \"$1\""},
        {"a folder others can write", "mkdir -m 0777 \"$1\""},
        {"a link", "ln -s " + QString::fromStdString(target.string()) + " \"$1\""},
        {"a file", "touch \"$1\""},
        {"a folder with content", "mkdir -p \"$1/content\""},
        {"a mount", "mkdir -m 0700 \"$1\""}, // root mounts on it below, standing in for the other's own mount
    };
    const auto plantAs = [&](const Plant& plant, const QString& name) {
        return runCommand("runuser",
                          {"-u", QString::fromStdString(other.name()), "--", "sh", "-c", plant.command, "plant", name});
    };
    const auto entries = [](const std::filesystem::path& dir) {
        std::error_code ignored;
        const auto all = std::filesystem::recursive_directory_iterator(dir, ignored);
        return std::distance(begin(all), end(all));
    };
    // The user's own values from before, in a folder of its own beside the planted ones: kept.
    TestUser owner("tavrok");
    ASSERT_TRUE(owner.valid());
    ASSERT_TRUE(platform::provideUserHive(owner.uid()));
    const auto ownerHive = users / (platform::accounts::accountForUid(owner.uid()).sid) / "ntuser.reg";
    std::ofstream(ownerHive) << "[Software\\Vendor]\n\"Kept\"=\"yes\"\n";
    ASSERT_EQ(::chown(ownerHive.c_str(), owner.uid(), owner.gid()), 0);

    for (std::size_t at = 0; at < plants.size(); ++at) {
        const Plant& plant = plants[at];
        const Plant& aside = plants[(at + plants.size() - 1) % plants.size()];
        SCOPED_TRACE(std::string(plant.what) + ", " + aside.what + " where an older version would move it");
        std::filesystem::remove_all(hiveFolder());
        ASSERT_EQ(::chmod(users.c_str(), 01777), 0); // as an older version left it
        const CommandResult planted = plantAs(plant, folder);
        ASSERT_EQ(planted.exitCode, 0) << planted.err.toStdString();
        struct stat entry {};
        ASSERT_EQ(::lstat(hiveFolder().c_str(), &entry), 0);
        const QString predicted = folder + ".foreign-" + QString::number(entry.st_ino);
        ASSERT_EQ(plantAs(aside, predicted).exitCode, 0);
        std::unique_ptr<tavro::test::HeldFuseMount> mount;
        if (std::string(plant.what) == "a mount") {
            // It answers nothing about itself: whoever looks waits.
            mount = std::make_unique<tavro::test::HeldFuseMount>(hiveFolder(),
                                                                 tavro::test::HeldFuseMount::Holds::Attributes);
            if (!mount->valid()) {
                std::cout << "[ SKIPPED  ] the mount row: " << mount->whyNot() << "\n";
                continue;
            }
        }
        auto provided = std::async(std::launch::async, [&] { return platform::provideUserHive(user.uid()); });
        if (provided.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            if (mount) {
                mount->release(); // lets the look end, so that the test can
            }
            FAIL() << "the provide waits on the mounted file system";
        }
        ASSERT_TRUE(provided.get());
        mount.reset();
        struct stat info {};
        ASSERT_EQ(::lstat(users.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0755u);
        ASSERT_EQ(::lstat(hiveFolder().c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, user.uid());
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_TRUE(std::filesystem::is_empty(hiveFolder()));
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(predicted.toStdString())));
        const CommandResult saved = asUser({"profiles", "save", "alice", "gw.test", "secret"});
        EXPECT_EQ(linesWith(saved.err, "E["), 0) << saved.err.toStdString();
        EXPECT_EQ(asUser({"profiles", "check", "alice", "gw.test", "secret"}).out.trimmed(), "same");
        EXPECT_TRUE(std::filesystem::is_empty(target));
        EXPECT_EQ(platform::openRegistryPath(QString::fromStdString("HKEY_USERS\\" +
                                                                    platform::accounts::accountForUid(owner.uid()).sid +
                                                                    "\\Software\\Vendor"))
                      ->value("Kept")
                      .toString(),
                  "yes");
        // The other account can plant nothing now.
        EXPECT_NE(plantAs(plants[0], QString::fromStdString((users / "S-1-22-1-4000001").string())).exitCode, 0);
    }
    // Later provides look at nothing and keep nothing more; the user's own folder is left as it is.
    const auto kept = entries(platform::quarantineDirectory());
    EXPECT_GE(kept, 2);
    const auto before = std::filesystem::last_write_time(hiveFolder() / "ntuser.reg");
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(platform::provideUserHive(user.uid()));
    }
    EXPECT_EQ(std::filesystem::last_write_time(hiveFolder() / "ntuser.reg"), before);
    EXPECT_EQ(entries(platform::quarantineDirectory()), kept);
}

// Every path under the folder with its owner and mode.
std::map<std::string, std::pair<uid_t, mode_t>> snapshot(const std::filesystem::path& dir) {
    std::map<std::string, std::pair<uid_t, mode_t>> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        found[entry.path().string()] = {info.st_uid, info.st_mode};
    }
    return found;
}

// What the platform layer logs while a test runs.
std::vector<std::string> loggedLines;
void recordLine(std::string_view, platform::LogSeverity, std::string_view text) {
    loggedLines.emplace_back(text);
}

// Root reads a user's hive that is not there (a posture item, tavro-posture --sid, a name a gateway sends): it reads
// nothing, makes nothing and says nothing, whatever the name: an account's SID, a SID with no account, a name with
// no SID, a name too long for a file name, a uid spelled with leading zeros (root's own uid among them), root's uid
// under any name but the system account's, the uid that stands for none.
TEST_F(UserStores, ReadingAHiveThatIsNotThereCreatesNothing) {
    platform::openSettings(QSettings::UserScope, "Tavro", "Agent")->setValue("Installed", 1); // root's own hive
    const auto before = snapshot(stateDir());
    platform::setLogLineSink(&recordLine);
    loggedLines.clear();
    const std::vector<std::string> names = {platform::accounts::accountForUid(user.uid()).sid,
                                            "S-1-22-1-3999999",
                                            "S-1-5-21-1-2-3-1001",
                                            ".DEFAULT",
                                            "S-1-5-21-" + std::string(300, '7'),
                                            "S-1-22-1-00",
                                            "S-1-22-1-000",
                                            "s-1-22-1-00",
                                            "S-1-22-1-0000000000",
                                            "S-1-22-1-0" + std::to_string(user.uid()),
                                            "S-1-22-1-0",
                                            "s-1-22-1-0",
                                            "S-1-22-1-4294967295",
                                            "S-1-22-1-4294967296"};
    for (const auto& name : names) {
        SCOPED_TRACE(name.substr(0, 40));
        auto key = platform::openRegistryPath(QString::fromStdString("HKEY_USERS\\" + name + "\\Software\\Tavro"));
        EXPECT_TRUE(key->allKeys().isEmpty());
        EXPECT_FALSE(key->value("Agent/Installed").isValid());
    }
    platform::setLogLineSink(nullptr);
    EXPECT_EQ(loggedLines, std::vector<std::string>{});
    EXPECT_EQ(snapshot(stateDir()), before);
}

// While HKEY_USERS is still open to all as an older version left it (nothing has taken it over yet), an account
// swaps a link in and out at the name of its hive folder that is not there, while root reads that hive again and
// again: root follows nothing and makes nothing, so the root-only file the link names keeps its owner and mode.
TEST_F(UserStores, ALinkSwappedAtAMissingHiveFolderGivesTheAccountNothing) {
    const auto users = hiveFolder().parent_path();
    ASSERT_EQ(::chmod(users.c_str(), 01777), 0);
    const auto target = stateDir() / "root-only";
    std::ofstream(target) << "root's\n";
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    const std::string name = hiveFolder().string();
    const std::string to = target.string();
    const uid_t uid = user.uid();
    const gid_t gid = user.gid();
    const pid_t swapper = ::fork();
    if (swapper == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            ::_exit(126);
        }
        for (const time_t end = ::time(nullptr) + 10; ::time(nullptr) < end;) {
            ::symlink(to.c_str(), name.c_str());
            ::unlink(name.c_str());
        }
        ::_exit(0);
    }
    ASSERT_GT(swapper, 0);
    platform::setLogLineSink([](std::string_view, platform::LogSeverity, std::string_view) {});
    const QString path = QString::fromStdString("HKEY_USERS\\" + platform::accounts::accountForUid(user.uid()).sid +
                                                "\\Software\\Tavro");
    struct stat info {};
    int reads = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (; std::chrono::steady_clock::now() < end; ++reads) {
        platform::openRegistryPath(path)->childKeys();
        if (::lstat(target.c_str(), &info) == 0 && (info.st_uid != 0 || (info.st_mode & 07777) != 0600)) {
            break;
        }
    }
    platform::setLogLineSink(nullptr);
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);
    ASSERT_EQ(::lstat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u) << "after " << reads << " reads";
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_FALSE(std::filesystem::is_directory(std::filesystem::symlink_status(hiveFolder())));
    EXPECT_GT(reads, 100);
}

// A user with a profile folder of its own keeps its temporary folder there, as %TEMP% is on Windows: a name
// another user takes first in the shared temporary folder changes nothing.
TEST_F(UserStores, TheTemporaryFolderLivesInTheUsersOwnProfile) {
    TestUser attacker("tavroa");
    ASSERT_TRUE(attacker.valid());
    QTemporaryDir shared;
    ASSERT_TRUE(shared.isValid());
    ::chmod(shared.path().toLocal8Bit().constData(), 01777);
    const QString client = bin.path() + "/TavroClient";
    std::filesystem::copy_file(tool.toStdString(), client.toStdString());
    const QString planted = shared.path() + "/tavro-" + QString::number(user.uid());
    for (const QStringList& plant :
         {QStringList{"mkdir", "-m", "0777", planted}, QStringList{"ln", "-s", shared.path(), planted}}) {
        SCOPED_TRACE(plant.join(' ').toStdString());
        std::filesystem::remove(planted.toStdString());
        ASSERT_EQ(
            runCommand("runuser", QStringList{"-u", QString::fromStdString(attacker.name()), "--"} + plant).exitCode,
            0);
        const CommandResult run =
            runCommand("runuser", {"-u", QString::fromStdString(user.name()), "--", "env", "TMPDIR=" + shared.path(),
                                   "USERPROFILE=" + home, client, "log-to-file", "victim's line"});
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        const QString temp = home + "/AppData/Local/Temp";
        EXPECT_EQ(run.out.trimmed(), temp + "/TavroClient_log.txt");
        QFile log(temp + "/TavroClient_log.txt");
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        EXPECT_TRUE(log.readAll().contains("victim's line"));
        struct stat info {};
        ASSERT_EQ(::lstat(temp.toLocal8Bit().constData(), &info), 0);
        EXPECT_EQ(info.st_uid, user.uid());
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
}

} // namespace
