#pragma once

#include "Cli/BaseArgs.h"
#include "Cli/ClientExit.h"
#include "ClientTestSetup.h"
#include "DesktopWidgets.h"
#include "EveryLog.h"
#include "ModalDriver.h"
#include "ProfileInfo.h"
#include "ProfileSettings.h"
#include "Screenshot.h"
#include "ScriptedService.h"
#include "StateDirFixture.h"
#include "StoredProfiles.h"
#include "WaitFor.h"
#include "gui/TMainWnd.h"
#include "gui/widget/profiles/ProfilesListModel.h"
#include "platform/SingleSignOn.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tavro::test {

inline constexpr const char* journeyHost = "vpn.example.test";

// A computer outside any domain: no single-sign-on logon to offer.
class NoDomain : public platform::sso::Provider {
public:
    int32_t acquireCredentials(platform::sso::Handle&) override { return platform::sso::statusNoCredentials; }
    int32_t initializeContext(platform::sso::Handle, platform::sso::Handle&, const std::string&,
                              std::span<const uint8_t>, std::vector<uint8_t>&) override {
        return platform::sso::statusNoCredentials;
    }
    int32_t completeToken(platform::sso::Handle, std::span<const uint8_t>) override {
        return platform::sso::statusInvalidHandle;
    }
    int32_t deleteContext(platform::sso::Handle) override { return platform::sso::statusOk; }
    int32_t freeCredentials(platform::sso::Handle) override { return platform::sso::statusOk; }
    std::optional<std::string> domainControllerDomain() override { return std::nullopt; }
    std::vector<std::string> configuredKdcs(const std::string&) override { return {}; }
    std::optional<std::string> userPrincipalName() override { return std::nullopt; }
};

// The administrator's configuration: GUI options that let the user create profiles, and the records given
// (an entry the window skips, a device profile, when none is given: the list must not be empty).
inline QJsonObject journeyConfig(QJsonArray profiles = {}) {
    if (profiles.isEmpty()) {
        profiles.append(QJsonObject{
            {"name", "Device"},
            {"source", "json"},
            {"profile_options", QJsonObject{}},
            {"data", QJsonObject{{"type", "device"}, {"server", journeyHost}, {"enable_device_vpn", false}}}});
    }
    return QJsonObject{
        {"gui_client_options", QJsonObject{{"deny_save_profile_password", false}, {"deny_create_profiles", false}}},
        {"profiles", profiles}};
}

inline QJsonObject message(int type, QJsonObject fields = {}) {
    fields.insert("message_type", type);
    return fields;
}
inline QJsonObject authState(int state, const QString& text) {
    return message(26, {{"state", state}, {"message", text}});
}

// One user's desktop session with the tray program's window on the test's desktop: its own home, runtime folder,
// session id and state directory, a scripted service that greets it and answers its configuration request,
// every log line at trace level, and the run's end recorded instead of taken.
class Journey : public StateDirFixture {
protected:
    void SetUp() override {
        StateDirFixture::SetUp();
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the client accepts only a service running as root";
        }
        ASSERT_TRUE(m_home.isValid());
        ASSERT_TRUE(m_runtime.isValid());
        QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "TAVRO_SESSION_ID"}) {
            m_previous.emplace_back(name, qgetenv(name));
        }
        qputenv("HOME", m_home.path().toLocal8Bit());
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
        qputenv("TAVRO_SESSION_ID", QByteArray::number(5000 + ::getpid() % 1000));
        QCoreApplication::setOrganizationName("Tavro");
        QCoreApplication::setApplicationName("Agent");
        ClientExit::setHandler([this](int code) { m_exitCode = code; });
        m_log = std::make_unique<EveryLog>();
    }

    void TearDown() override {
        EXPECT_FALSE(m_exitCode.has_value()) << "the tray program ended on its own: " << m_exitCode.value_or(0);
        m_window.reset();
        m_service.stop();
        m_log.reset();
        ClientExit::setHandler({});
        useArgs({});
        for (const auto& [name, value] : m_previous) {
            qputenv(name, value);
        }
        StateDirFixture::TearDown();
    }

    static void useArgs(std::vector<std::string> args) { tavro::test::useClientArgs(std::move(args)); }

    // Profiles the user stored in an earlier run.
    static void storeProfiles(const std::vector<ProfileInfoBase*>& profiles) { tavro::test::storeProfiles(profiles); }

    QString profilesFile() const {
        return m_home.path() + "/AppData/Local/Tavro/Agent/" + TMainWnd::productVersion + "/profiles.json";
    }
    QByteArray profilesFileContent() const {
        QFile file(profilesFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    int windowFirstConnects() const { return m_log->count("TMainWnd", "processFirstConnect"); }

    // Starts the service and the window and waits for the window's first connect.
    void startWindow(const QJsonObject& config, std::vector<std::string> args = {"--show", "--show-wg-stats"}) {
        useArgs(std::move(args));
        m_service.setGreeting({authState(0, "Disconnected")});
        m_service.setReplies(9, {message(13, {{"message", config}})});
        ASSERT_TRUE(m_service.start());
        openWindow();
    }

    void openWindow() {
        const int before = windowFirstConnects();
        TMainWndSeams seams;
        seams.connection = ServiceConnectionTimings{reconnectMs, 2000, 20};
        seams.sso = std::make_shared<NoDomain>();
        m_window = std::make_unique<TMainWnd>(nullptr, seams);
        ASSERT_TRUE(waitFor([&] { return windowFirstConnects() > before; }, desktopLimitMs));
    }

    // Sends the message and lets the window read it.
    void deliver(const QJsonObject& message) {
        const int seen = messagesRead();
        m_service.sendToLast(message);
        ASSERT_TRUE(waitFor([&] { return messagesRead() > seen; }, desktopLimitMs))
            << QJsonDocument(message).toJson().constData();
    }
    int messagesRead() const {
        int n = 0;
        for (const auto& line : m_log->lines()) {
            n += line.logger == "ServiceConnection" && line.text.rfind("new message:", 0) == 0 ? 1 : 0;
        }
        return n;
    }

    // Waits until the service has received count requests of the type in all.
    bool waitForRequest(int type, int count = 1, int timeoutMs = desktopLimitMs) {
        return waitFor([&] { return m_service.receivedTypes().count(type) >= count; }, timeoutMs);
    }

    QString shot(const QString& step) { return saveScreenGrab("journey", step); }

    template <typename T> T* find(const char* name) const {
        T* found = m_window->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QWidget* currentPage() const { return find<QStackedWidget>("pages")->currentWidget(); }

    static constexpr int reconnectMs = 300;

    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
    std::vector<std::pair<const char*, QByteArray>> m_previous;
    ScriptedService m_service;
    std::unique_ptr<EveryLog> m_log;
    std::unique_ptr<TMainWnd> m_window;
    std::optional<int> m_exitCode;
};

} // namespace tavro::test
