#include "ErrorText.h"
#include "LogCapture.h"
#include "OpensslCli.h"
#include "StoreFixture.h"
#include "platform/Registry.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace certs_test;
using tavro::test::LogCapture;
using KeyType = X509Certificate::KeyType;

namespace {

class StoreSetters : public StoreFixture {};

std::string fileState() {
    return currentRecord().value("state").toString().toStdString();
}

TEST_F(StoreSetters, EverythingWaitsForInitialisation) {
    auto store = makeStore();
    const std::string required = "Initialization (readOrCreate) is required before calling";
    EXPECT_EQ(errorOf([&] { store.getState(); }), required);
    EXPECT_EQ(errorOf([&] { store.setState(State::Manual, true); }), required);
    EXPECT_EQ(errorOf([&] { store.getDefaultDn(); }), required);
    EXPECT_EQ(errorOf([&] { store.setDefaultDn("CN=a", true); }), required);
    EXPECT_EQ(errorOf([&] { store.getX509Cert(); }), required);
    EXPECT_EQ(errorOf([&] { store.setX509Cert(X509Certificate(KeyType::EC), true); }), required);
    EXPECT_FALSE(std::filesystem::exists(currentFile()));

    EXPECT_EQ(store.readOrCreate(""), 3);
    EXPECT_EQ(errorOf([&] { store.readOrCreate(""); }), "The initialization (readOrCreate) was called twice");
}

TEST_F(StoreSetters, RefuseChangesThatChangeNothing) {
    auto store = makeStore();
    ASSERT_EQ(store.readOrCreate(""), 3);
    const std::string before = readFile(currentFile());
    const std::string dn = store.getDefaultDn();

    EXPECT_EQ(errorOf([&] { store.setState(State::Unknown, true); }), "Cannot set unknown state");
    EXPECT_EQ(errorOf([&] { store.setState(State::Auto, true); }), "Cannot set auto, already installed");
    // The same DN in another spelling normalises to the stored text.
    EXPECT_EQ(errorOf([&] { store.setDefaultDn(dn + ";", true); }), "Cannot set this DN, already installed");
    EXPECT_EQ(errorOf([&] { store.setDefaultDn("O=x", true); }), "Failed to parse DN 'O=x': CN is missing");

    EXPECT_EQ(store.getState(), State::Auto);
    EXPECT_EQ(store.getDefaultDn(), dn);
    EXPECT_EQ(readFile(currentFile()), before);
}

TEST_F(StoreSetters, ChangesReachTheFileWhenPersisted) {
    const TestCa ca;
    auto store = makeStore();
    ASSERT_EQ(store.readOrCreate(""), 3);
    const std::string before = readFile(currentFile());
    const std::string oldDn = store.getDefaultDn();

    const LogCapture log("ThirdFactor");
    store.setState(State::Manual, false);
    store.setDefaultDn("CN=Device 1; O=Tavro", false);
    EXPECT_EQ(store.getState(), State::Manual);
    EXPECT_EQ(store.getDefaultDn(), "CN=Device 1,O=Tavro");
    EXPECT_TRUE(log.contains(spdlog::level::info, "DN was updated: '" + oldDn + "' -> 'CN=Device 1,O=Tavro'"));
    EXPECT_EQ(readFile(currentFile()), before);

    // The administrator's round: a request for the stored key, signed by the CA, installed, then stored at once.
    auto key = store.getX509Cert();
    ASSERT_TRUE(key.has_value());
    const std::string issued = ca.sign(key->createCSRRequest(store.getDefaultDn()), clientExtensions);
    key->processCAResponse(issued, true);
    store.setState(State::Ready, false);
    store.setX509Cert(*key, true);
    EXPECT_TRUE(log.contains(spdlog::level::info, "Certificate was updated"));
    EXPECT_EQ(store.getState(), State::Ready);
    EXPECT_EQ(fileState(), "ready");
    EXPECT_EQ(fileMode(currentFile()), 0400U);
    EXPECT_FALSE(std::filesystem::exists(currentFile().string() + ".tmp"));

    auto restarted = makeStore();
    EXPECT_EQ(restarted.readOrCreate(""), 0);
    EXPECT_EQ(restarted.getDefaultDn(), "CN=Device 1,O=Tavro");
    const auto installed = restarted.getX509Cert();
    ASSERT_TRUE(installed.has_value());
    EXPECT_EQ(installed->getCertPem(), issued);
    EXPECT_EQ(installed->getDnString(), "O=Tavro,CN=Device 1");
    EXPECT_TRUE(log.contains(spdlog::level::info, "3FA initialized. Certificate DN: O=Tavro,CN=Device 1"));

    // A new key replaces the old one without touching the state.
    restarted.setX509Cert(X509Certificate(KeyType::EC), true);
    EXPECT_EQ(fileState(), "ready");
    EXPECT_EQ(restarted.getX509Cert()->getCertPem(), "");
}

TEST_F(StoreSetters, SaveThatCannotCreateTheFolderKeepsNothingHalfWritten) {
    auto store = makeStore();
    ASSERT_EQ(store.readOrCreate(""), 3);
    const auto directory = currentFile().parent_path();
    std::filesystem::remove_all(directory);
    writeFile(directory, "in the way");
    EXPECT_EQ(errorOf([&] { store.setState(State::Manual, true); }), "Cannot create directory " + directory.string());
    EXPECT_EQ(readFile(directory), "in the way");
}

// What happens to the entries of one folder, in order: (event, name).
std::vector<std::pair<uint32_t, std::string>> folderEvents(int watch) {
    std::vector<std::pair<uint32_t, std::string>> events;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0) { // not the folder itself
                events.emplace_back(event->mask, std::string(event->name));
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return events;
}

// The new file is read-only before it takes the store's name: a crash between the two steps never leaves the
// stored key under its name with any other mode.
TEST_F(StoreSetters, FileIsReadOnlyBeforeItTakesItsName) {
    auto store = makeStore();
    ASSERT_EQ(store.readOrCreate(""), 3);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, currentFile().parent_path().c_str(), IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_TO),
              0);
    store.setDefaultDn("CN=Read only first", true);
    const auto events = folderEvents(watch);
    ::close(watch);
    const std::string name = currentFile().filename().string();
    EXPECT_EQ(events, (std::vector<std::pair<uint32_t, std::string>>{
                          {IN_CLOSE_WRITE, name + ".tmp"}, {IN_ATTRIB, name + ".tmp"}, {IN_MOVED_TO, name}}));
    EXPECT_EQ(fileMode(currentFile()), 0400U);
    EXPECT_EQ(currentRecord().value("dn").toString(), "CN=Read only first");
}

// The service's own store: the legacy path of the device-VPN settings in the registry is the second candidate.
TEST_F(StoreSetters, ProcessWideStoreUsesTheDeviceVpnSettings) {
    QCoreApplication::setOrganizationName("Tavro");
    QCoreApplication::setApplicationName("Agent");
    const X509Certificate legacy("CN=legacy", 30, KeyType::EC);
    const auto legacyFile = stateDir() / "device.pem";
    writeFile(legacyFile, legacy.getPrivateKeyPem() + legacy.getCertPem());
    {
        const auto settings = platform::openSettings(QSettings::UserScope, "Tavro", "Agent");
        settings->setValue("device/localCertificate", QString::fromStdString(legacyFile.string()));
        settings->sync();
    }

    EXPECT_EQ(errorOf([] { third_factor::getState(); }), "Initialization (readOrCreate) is required before calling");
    EXPECT_EQ(third_factor::readOrCreate(""), 1);
    EXPECT_EQ(third_factor::getState(), third_factor::State::Ready);
    EXPECT_EQ(third_factor::getX509Cert()->getCertDer(), legacy.getCertDer());
    EXPECT_EQ(errorOf([] { third_factor::readOrCreate(""); }), "The initialization (readOrCreate) was called twice");
}

} // namespace
