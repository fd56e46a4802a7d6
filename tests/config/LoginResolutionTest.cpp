/*
 * Checks how a password profile's login of the form Env::NAME is replaced by a variable from the
 * connected user's session environment when the configuration is serialized with
 * ResolveEnvironment. The fixture registers session 3 with a small environment and makes it the
 * stored user session, and TearDown resets the stored id to 0. sentLogin parses a one-profile
 * document, asserts that the stored login never changes, and returns the resolved login. Warnings
 * logged under ProfilePasswordData are captured and compared for each input.
 */
#include "CustomConfig/Config.h"
#include "LogCapture.h"
#include "StateDirFixture.h"
#include "Windows/RegistryHelper.h"
#include "platform/Sessions.h"

#include <gtest/gtest.h>

namespace {

using Option = CustomConfig::JsonConfig::JsonReplacementOption;
using tavro::test::LogCapture;

// The login is pasted into the JSON text as is, so inputs must not contain quotes or backslashes.
QString sentLogin(const std::string& login) {
    const CustomConfig::Config config(
        QByteArray::fromStdString(R"({"gui_client_options": {}, "profiles": [{"name": "P", "source": "json",
            "profile_options": {}, "data": {"type": "password", "server": "gw.corp.example", "login": ")" +
                                  login + R"("}}]})"),
        true);
    EXPECT_TRUE(config.errors().empty());
    // What is stored never changes.
    EXPECT_EQ(
        config.getProfilesJson(Option::AsStored)[0].toObject()["data"].toObject()["login"].toString().toStdString(),
        login);
    return config.toJson(Option::ResolveEnvironment)["profiles"]
        .toArray()[0]
        .toObject()["data"]
        .toObject()["login"]
        .toString();
}

class LoginResolution : public tavro::test::StateDirFixture {
protected:
    void SetUp() override {
        StateDirFixture::SetUp();
        platform::sessions::Session session;
        session.id = 3;
        session.user = "alice";
        session.domain = "CORP";
        session.uid = 0;
        // EMPTY is present but has an empty value, which the rows expect to be reported as not
        // found.
        session.environment = platform::sessions::makeEnvironmentBlock({"USERNAME=alice.smith", "EMPTY="});
        ASSERT_TRUE(platform::sessions::upsert(session));
        // Points resolution at session 3, the one registered just above.
        RegistryHelper::instance()->setUserSessionIdToStore(3);
    }
    void TearDown() override {
        RegistryHelper::instance()->setUserSessionIdToStore(0);
        StateDirFixture::TearDown();
    }
};

TEST_F(LoginResolution, EnvironmentOfTheConnectedUser) {
    struct Row {
        std::string login;
        QString sent;
        std::vector<std::string> warnings;
    };
    // The rows show that only the exact, case-sensitive prefix "Env::" triggers lookup, and the
    // rest is treated as a single variable name up to a later "Env::". For example,
    // "Env::USERNAMEEnv::OTHER" still gives alice.smith. A missing or nested name gives an empty
    // login with an "incorrect" warning. A case mismatch ("username") or an empty value gives an
    // empty login with a "not found" warning.
    const std::vector<Row> rows{
        {"Env::USERNAME", "alice.smith", {}},
        {"Env::USERNAMEEnv::OTHER", "alice.smith", {}},
        {"plain", "plain", {}},
        {"Env:USERNAME", "Env:USERNAME", {}},
        {"env::USERNAME", "env::USERNAME", {}},
        {"Env:", "Env:", {}},
        {"Env::", "", {"Environment variable incorrect : 'Env::'."}},
        {"Env::Env::USERNAME", "", {"Environment variable incorrect : 'Env::Env::USERNAME'."}},
        {"Env::username", "", {"The value of variable username not found in the environment)"}},
        {"Env::EMPTY", "", {"The value of variable EMPTY not found in the environment)"}},
    };
    for (const Row& row : rows) {
        // A new capture is made for each row, so each row's expected warnings cover only that
        // row's resolution.
        LogCapture capture("ProfilePasswordData");
        EXPECT_EQ(sentLogin(row.login), row.sent) << row.login;
        EXPECT_EQ(capture.texts(), row.warnings) << row.login;
    }
}

TEST_F(LoginResolution, NoConnectedUser) {
    // With the stored id cleared, lookup fails before reading any environment, which logs two
    // warnings and sends an empty login.
    RegistryHelper::instance()->setUserSessionIdToStore(0);
    LogCapture capture("ProfilePasswordData");
    EXPECT_EQ(sentLogin("Env::USERNAME"), "");
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                   "Can't get value of enviroment variable. Error: storedSerssionId is not filled-in",
                                   "The value of variable USERNAME not found in the environment)"}));

    // A session that has no user logged on.
    RegistryHelper::instance()->setUserSessionIdToStore(9);
    LogCapture again("ProfilePasswordData");
    EXPECT_EQ(sentLogin("Env::USERNAME"), "");
    // Only the beginning of the first message is compared, through rfind at position 0, because
    // the rest of that text is not fixed by the test.
    ASSERT_EQ(again.texts().size(), 2u);
    EXPECT_EQ(
        again.texts()[0].rfind("Can't get value of enviroment variable. Error: Failed to call WTSQueryUserToken.", 0),
        0u);
}

} // namespace
