#pragma once

#include "Cli/ClientExit.h"
#include "ClientTestSetup.h"
#include "ProfileInfo.h"
#include "gui/widget/ProfileAuthorization.h"
#include "gui/widget/profiles/ProfilesListModel.h"

#include <QSharedPointer>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro::test {

// The sign-in page over a list of profiles, with the run's end recorded instead of taken.
struct SignInPage {
    explicit SignInPage(int profiles, std::vector<std::string> args = {}, int resetMs = 30000) {
        useClientArgs(std::move(args));
        ClientExit::setHandler([this](int code) { exitCode = code; });
        page = std::make_unique<ProfileAuthorization>(model, nullptr, resetMs);
        page->resize(360, 380);
        for (int i = 0; i < profiles; ++i) {
            const std::string login = i == 0 ? "ivanov" : "ivanov" + std::to_string(i + 1);
            model->append(new ProfileInfo(login, "gw.example.test", false, "secret", true, false));
        }
    }
    // A new run: the next reply may end it again.
    void resetExit() {
        exitCode.reset();
        ClientExit::setHandler([this](int code) { exitCode = code; });
    }
    ~SignInPage() {
        page.reset();
        ClientExit::setHandler({});
    }
    SignInPage(const SignInPage&) = delete;
    SignInPage& operator=(const SignInPage&) = delete;

    QSharedPointer<ProfilesListModel> model = QSharedPointer<ProfilesListModel>::create();
    std::unique_ptr<ProfileAuthorization> page;
    std::optional<int> exitCode;
};

} // namespace tavro::test
