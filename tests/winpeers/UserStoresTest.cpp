// What a plain user's processes keep for themselves: the client's settings hive, saved passwords and log file.
#include "StateDirFixture.h"
#include "StateSeed.h"
#include "SystemFixtures.h"
#include "platform/Registry.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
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

// A user whose hive folder does not exist yet keeps a saved password across starts; when the key material
// cannot be stored, no new password is kept and the saved form already in the file is never erased.
TEST_F(UserStores, SavedPasswordOfAPlainUserIsKeptAndNeverErased) {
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

// Whatever another account put under this user's SID in HKEY_USERS, and under the name that entry would be moved
// to that its maker can predict, root gives the name back to the user (the service does so when the user's client
// connects), and the user's saved passwords are kept again.
TEST_F(UserStores, RootGivesAPlantedHiveFolderBackToItsAccount) {
    TestUser other("tavroo");
    ASSERT_TRUE(other.valid());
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
    };
    const auto plantAs = [&](const Plant& plant, const QString& name) {
        return runCommand("runuser",
                          {"-u", QString::fromStdString(other.name()), "--", "sh", "-c", plant.command, "plant", name});
    };
    // Each entry, and where an earlier version moved it (beside it, named after its inode) something else first.
    for (std::size_t at = 0; at < plants.size(); ++at) {
        const Plant& plant = plants[at];
        const Plant& aside = plants[(at + plants.size() - 1) % plants.size()];
        SCOPED_TRACE(std::string(plant.what) + ", " + aside.what + " where it would be moved");
        std::filesystem::remove_all(hiveFolder());
        const CommandResult planted = plantAs(plant, folder);
        ASSERT_EQ(planted.exitCode, 0) << planted.err.toStdString();
        struct stat entry {};
        ASSERT_EQ(::lstat(hiveFolder().c_str(), &entry), 0);
        const QString predicted = folder + ".foreign-" + QString::number(entry.st_ino);
        ASSERT_EQ(plantAs(aside, predicted).exitCode, 0);
        ASSERT_TRUE(platform::provideUserHive(user.uid()));
        struct stat info {};
        ASSERT_EQ(::lstat(hiveFolder().c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, user.uid());
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        const CommandResult saved = asUser({"profiles", "save", "alice", "gw.test", "secret"});
        EXPECT_EQ(linesWith(saved.err, "E["), 0) << saved.err.toStdString();
        EXPECT_EQ(asUser({"profiles", "check", "alice", "gw.test", "secret"}).out.trimmed(), "same");
        EXPECT_TRUE(std::filesystem::is_empty(target));
    }
    // The user's own folder is left as it is.
    const auto before = std::filesystem::last_write_time(hiveFolder() / "ntuser.reg");
    ASSERT_TRUE(platform::provideUserHive(user.uid()));
    EXPECT_EQ(std::filesystem::last_write_time(hiveFolder() / "ntuser.reg"), before);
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
