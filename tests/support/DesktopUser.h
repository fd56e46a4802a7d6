#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <memory>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro::test {

// A desktop user as useradd makes one: a home and a runtime folder of its own, and no record in the session table
// and no session variable. Removed again, home and all, with the object.
class DesktopUser {
public:
    DesktopUser() : m_name("tavro-desk-" + std::to_string(::getpid() % 100000) + "-" + std::to_string(++made())) {
        if (QProcess::execute("useradd", {"--create-home", "--shell", "/bin/sh", QString::fromStdString(m_name)}) !=
            0) {
            return;
        }
        const passwd* entry = ::getpwnam(m_name.c_str());
        if (entry == nullptr) {
            return;
        }
        m_uid = entry->pw_uid;
        m_gid = entry->pw_gid;
        m_home = entry->pw_dir;
        const auto run = runDir();
        std::filesystem::create_directories(run);
        ::chown(run.c_str(), m_uid, m_gid);
        ::chmod(run.c_str(), 0700);
    }
    ~DesktopUser() {
        if (!m_home.empty()) {
            QProcess::execute("userdel", {"--remove", QString::fromStdString(m_name)});
        }
    }
    DesktopUser(const DesktopUser&) = delete;
    DesktopUser& operator=(const DesktopUser&) = delete;

    bool valid() const { return !m_home.empty(); }
    const std::string& name() const { return m_name; }
    uid_t uid() const { return m_uid; }
    gid_t gid() const { return m_gid; }
    const std::filesystem::path& home() const { return m_home; }
    std::filesystem::path runDir() const { return m_home / "run"; }

    // The program as this user, started as a desktop starts it: only the desktop's variables, and the extra ones.
    std::unique_ptr<QProcess> start(const QString& program, const QStringList& arguments,
                                    const std::filesystem::path& stateDir,
                                    const QProcessEnvironment& extra = {}) const {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env;
        env.insert("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
        env.insert("HOME", QString::fromStdString(m_home.string()));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runDir().string()));
        env.insert("TAVRO_STATE_DIR", QString::fromStdString(stateDir.string()));
        env.insert("LANG", "C.UTF-8");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert(extra);
        process->setProcessEnvironment(env);
        process->start("setpriv", QStringList{"--reuid=" + QString::number(m_uid), "--regid=" + QString::number(m_gid),
                                              "--init-groups", "--", program} +
                                      arguments);
        return process;
    }

#ifdef TAVRO_CLIENT_PROGRAM
    // The real client as this user.
    std::unique_ptr<QProcess> startClient(const QStringList& arguments, const std::filesystem::path& stateDir) const {
        return start(TAVRO_CLIENT_PROGRAM, arguments, stateDir);
    }
#endif

private:
    static int& made() {
        static int count = 0;
        return count;
    }

    std::string m_name;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    std::filesystem::path m_home;
};

} // namespace tavro::test
