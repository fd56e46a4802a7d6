#pragma once

#include "Cli/BaseArgs.h"
#include "Cli/ClientExit.h"
#include "ClientTestSetup.h"
#include "LogCapture.h"
#include "ProfileInfo.h"
#include "ProfileSettings.h"
#include "ScriptedService.h"
#include "ScriptedSsoProvider.h"
#include "StateDirFixture.h"
#include "StoredProfiles.h"
#include "WaitFor.h"
#include "gui/TMainWnd.h"
#include "gui/widget/profiles/ProfilesListModel.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tavro::test {

inline constexpr const char* gatewayHost = "gw.example.test";

// The limits of waits for what surely comes: far above what a slow, loaded machine takes, so that only a fault
// reaches them. Something this process's event loop delivers; a TavroClient program started, run and ended.
inline constexpr int eventLimitMs = 60000;
inline constexpr int programLimitMs = 180000;

// An administrator profile record of the configuration.
inline QJsonObject adminProfile(const QString& name, const QString& type, bool autoSelect = false,
                                bool autoConnect = false) {
    return QJsonObject{{"name", name},
                       {"source", "json"},
                       {"profile_options", QJsonObject{{"autoselect", autoSelect}, {"autoconnect", autoConnect}}},
                       {"data", QJsonObject{{"type", type}, {"server", gatewayHost}}}};
}

inline QJsonObject adminConfig(const QJsonArray& profiles, std::optional<bool> denyCreate = std::nullopt) {
    QJsonObject config{{"profiles", profiles}};
    if (denyCreate) {
        config.insert("gui_client_options",
                      QJsonObject{{"deny_save_profile_password", false}, {"deny_create_profiles", *denyCreate}});
    }
    return config;
}

// The window of a user's desktop session: its own home, runtime folder and state directory, a scripted service
// that greets it with the user's state and answers its configuration request, the run's end recorded instead of
// taken, and what the window and the tray log.
class MainWindowFixture : public StateDirFixture {
protected:
    void SetUp() override {
        StateDirFixture::SetUp();
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the client accepts only a service running as root";
        }
        ASSERT_TRUE(m_home.isValid());
        ASSERT_TRUE(m_runtime.isValid());
        QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_previousHome = qgetenv("HOME");
        m_previousRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("HOME", m_home.path().toLocal8Bit());
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
        QCoreApplication::setOrganizationName("Tavro");
        QCoreApplication::setApplicationName("Agent");
        ClientExit::setHandler([this](int code) { m_exitCode = code; });
        m_sso->domain = "example.test";
        m_sso->kdcs = {"kdc.example.test"};
        m_sso->principal = "ivanov@EXAMPLE.TEST";
    }

    void TearDown() override {
        m_window.reset();
        m_service.stop();
        ClientExit::setHandler({});
        useArgs({});
        qputenv("HOME", m_previousHome);
        qputenv("XDG_RUNTIME_DIR", m_previousRuntime);
        StateDirFixture::TearDown();
    }

    static void useArgs(std::vector<std::string> args) { tavro::test::useClientArgs(std::move(args)); }

    // Profiles the user stored in an earlier run.
    static void storeProfiles(const std::vector<ProfileInfoBase*>& profiles) { tavro::test::storeProfiles(profiles); }

    // Starts the service and the window and waits for the window's first connect.
    void startWindow(const QJsonObject& config, std::vector<std::string> args = {}) {
        useArgs(std::move(args));
        m_service.setGreeting({QJsonObject{{"message_type", 26}, {"state", 0}, {"message", "Disconnected"}}});
        m_service.setReplies(9, {QJsonObject{{"message_type", 13}, {"message", config}}});
        m_service.clearReceived();
        ASSERT_TRUE(m_service.start());
        TMainWndSeams seams;
        seams.connection = ServiceConnectionTimings{200, 2000, 20};
        seams.refusedExitMs = m_refusedExitMs;
        seams.sso = m_sso;
        seams.chooser = [this](QWidget*, const QString&) { return m_chosenDirectory; };
        const auto firstConnects = [&] {
            const auto lines = m_log.lines();
            return std::count_if(lines.begin(), lines.end(),
                                 [](const LogCapture::Line& line) { return line.text == "processFirstConnect"; });
        };
        const auto before = firstConnects();
        m_window = std::make_unique<TMainWnd>(nullptr, seams);
        ASSERT_TRUE(waitFor([&] { return firstConnects() > before; }, eventLimitMs));
    }

    // Sends the message and lets the window handle it and a marker after it.
    void deliver(const QJsonObject& message) {
        m_service.sendToLast(message);
        const QString marker = QString("marker %1").arg(++m_markers);
        m_service.sendToLast({{"message_type", 28}, {"level", 0}, {"message", marker}});
        ASSERT_TRUE(waitFor([&] { return m_trayLog.mentions(marker.toStdString()); }, eventLimitMs))
            << marker.toStdString();
    }

    // Lets what the window has sent so far reach the service: a request sent after it, on the same connection, has
    // arrived. A request the window had not sent by now is then not on its way either.
    void letRequestsArrive() {
        const auto before = m_service.receivedTypes().count(18);
        m_window->serviceConnection()->unauthRequest();
        ASSERT_TRUE(waitFor([&] { return m_service.receivedTypes().count(18) > before; }, eventLimitMs));
    }

    // The notifications shown so far, as "<title> <text>".
    std::vector<std::string> notifications() const {
        std::vector<std::string> shown;
        for (const std::string& line : m_trayLog.texts()) {
            if (line.rfind("showTray ", 0) == 0 && line.find("marker ") == std::string::npos) {
                shown.push_back(line.substr(9));
            }
        }
        return shown;
    }

    std::vector<std::string> profileNames() const {
        std::vector<std::string> names;
        for (const ProfileInfoBase* profile : m_window->profiles()->getProfiles()) {
            names.push_back(profile->name());
        }
        return names;
    }

    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
    QByteArray m_previousHome;
    QByteArray m_previousRuntime;
    std::shared_ptr<ScriptedSsoProvider> m_sso = std::make_shared<ScriptedSsoProvider>();
    ScriptedService m_service;
    LogCapture m_log{"TMainWnd"};
    LogCapture m_trayLog{"AgentTray"};
    std::unique_ptr<TMainWnd> m_window;
    std::optional<int> m_exitCode;
    // How long a refused window stays before it ends.
    int m_refusedExitMs = 50;
    int m_markers = 0;
    // What the directory dialogs answer.
    QString m_chosenDirectory;
};

} // namespace tavro::test
