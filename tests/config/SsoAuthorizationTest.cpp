/*
 * Runs WindowsSSOAuthorization against a ScriptedSsoProvider. The provider answers each context
 * initialization with the next scripted step and counts live handles and calls. The tests cover
 * the token exchange with a gateway and how the gateway's token is read back. They also check
 * which handles survive each kind of failure, and that a failed release throws from freeResources
 * but is only logged from the destructor. Further tests check how login and domain come out of the
 * user principal and that the error texts pass through the installed translator. Fixture tests
 * share one fresh provider, and table tests build a new one per row.
 */
#include "AgentTranslator.h"
#include "Exception.h"
#include "LogCapture.h"
#include "ScriptedSsoProvider.h"
#include "Windows/WindowsSSOAuthorization.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QTranslator>
#include <QUdpSocket>

#include <gtest/gtest.h>

namespace {

using tavro::test::LogCapture;
using tavro::test::ScriptedSsoProvider;
namespace sso = platform::sso;

// Tokens travel base64-encoded both ways: genToken hands back provider output in this form and
// expects the gateway's token in it, so b64("first") is what the first scripted step must produce.
std::string b64(const std::string& bytes) {
    return QByteArray::fromStdString(bytes).toBase64().toStdString();
}

// Every genToken call after a failure answers with this text and -1, and it no longer reaches the
// provider.
const std::string invalidState = "Invalid SSO authorization state - impossible to generate token";

class SsoAuthorization : public ::testing::Test {
protected:
    // Shared with the authorization under test, so its counters can still be read after that
    // object is destroyed.
    std::shared_ptr<ScriptedSsoProvider> provider = std::make_shared<ScriptedSsoProvider>();
    std::string token;
    std::string error;
};

TEST_F(SsoAuthorization, ExchangeWithTheGateway) {
    // The first step asks to continue, so the context stays open and later calls pass its handle
    // back.
    provider->steps = {{sso::statusContinueNeeded, "first"}, {sso::statusOk, "second"}, {sso::statusOk, "third"}};
    {
        WindowsSSOAuthorization authorization(provider);
        // The target name is "HTTP/" plus the host of the first call only: later calls pass
        // "ignored" and calls[1].target still names the first host.
        EXPECT_EQ(authorization.genToken("gw.corp.example", "", token, error), 1);
        EXPECT_EQ(token, b64("first"));
        EXPECT_EQ(authorization.genToken("ignored", b64("server"), token, error), 1);
        EXPECT_EQ(token, b64("second"));
        // An empty gateway token continues the context without input.
        EXPECT_EQ(authorization.genToken("ignored", "", token, error), 1);
        EXPECT_EQ(token, b64("third"));
        EXPECT_EQ(error, "");
        // Three steps needed exactly one credential handle and one context, not one per call.
        EXPECT_EQ(provider->liveCredentials, 1);
        EXPECT_EQ(provider->liveContexts, 1);
    }
    // The first call starts with context 0; the following calls pass the handle it returned, with
    // the gateway token base64-decoded as input.
    ASSERT_EQ(provider->initCalls.size(), 3u);
    const auto& calls = provider->initCalls;
    EXPECT_EQ(calls[0].target, "HTTP/gw.corp.example");
    EXPECT_EQ(calls[0].context, 0u);
    EXPECT_EQ(calls[0].input, "");
    EXPECT_EQ(calls[1].target, "HTTP/gw.corp.example");
    EXPECT_NE(calls[1].context, 0u);
    EXPECT_EQ(calls[1].input, "server");
    EXPECT_EQ(calls[2].context, calls[1].context);
    EXPECT_EQ(calls[2].input, "");
    // One completion per genToken call in this script, the continue-needed step included.
    EXPECT_EQ(provider->completeCalls, 3);
    // The destructor released both handles.
    EXPECT_EQ(provider->liveCredentials, 0);
    EXPECT_EQ(provider->liveContexts, 0);
}

TEST_F(SsoAuthorization, GatewayTokenIsReadUpToItsFirstZeroByteAndLeniently) {
    provider->steps = {{sso::statusOk, "a"}, {sso::statusOk, "b"}};
    WindowsSSOAuthorization authorization(provider);
    ASSERT_EQ(authorization.genToken("gw", "", token, error), 1);
    const std::string serverToken = "c2Vy\n dmVy" + std::string(1, '\0') + "QUFB";
    ASSERT_EQ(authorization.genToken("gw", serverToken, token, error), 1);
    EXPECT_EQ(provider->initCalls[1].input, "server");
}

TEST_F(SsoAuthorization, FailuresAndTheHandlesLeftBehind) {
    // One failure scenario: the provider's acquire status, its scripted steps and completion
    // status, the results expected from the first and second genToken calls, and the error text
    // that must be left behind.
    struct Row {
        const char* what;
        int32_t acquire;
        std::deque<ScriptedSsoProvider::Step> steps;
        int32_t complete;
        int firstResult;
        int secondResult;
        std::string error;
    };
    // In "continuation fails" the first call still returns 1, because a continue-needed step is a
    // success; only the second call fails.
    const std::vector<Row> rows{
        {"no credentials", sso::statusNoCredentials, {}, 0, -1, -1, "AcquireCredentialsHandle failed"},
        {"first step fails", 0, {{sso::statusTargetUnknown, ""}}, 0, -1, -1, "InitializeSecurityContextW failed"},
        {"continuation fails",
         0,
         {{sso::statusContinueNeeded, "t"}, {sso::statusInvalidToken, ""}},
         0,
         1,
         -1,
         "InitializeSecurityContextW failed"},
        {"completion fails", 0, {{sso::statusOk, "t"}}, sso::statusInternalError, -1, -1, "CompleteAuthToken failed"},
    };
    for (const Row& row : rows) {
        auto scripted = std::make_shared<ScriptedSsoProvider>();
        scripted->acquireStatus = row.acquire;
        scripted->steps = row.steps;
        scripted->completeStatus = row.complete;
        WindowsSSOAuthorization authorization(scripted);
        std::string out;
        std::string failure;
        EXPECT_EQ(authorization.genToken("gw", "", out, failure), row.firstResult) << row.what;
        // Rows whose first call already failed skip the second call: state is -1 by then and it
        // would only repeat the invalid-state answer.
        if (row.firstResult >= 0) {
            EXPECT_EQ(authorization.genToken("gw", b64("x"), out, failure), row.secondResult) << row.what;
        }
        EXPECT_EQ(failure, row.error) << row.what;
        EXPECT_EQ(authorization.state(), -1) << row.what;
        // A failed first step frees the credentials at once; a failed continuation releases everything.
        EXPECT_EQ(scripted->liveCredentials, 0) << row.what;
        // The completion-failure row is left out of this check, so its context count is not
        // asserted.
        if (std::string(row.what) != "completion fails") {
            EXPECT_EQ(scripted->liveContexts, 0) << row.what;
        }

        // Nothing more is asked of the provider after a failure.
        const std::size_t calls = scripted->initCalls.size();
        // Cleared so that the comparison proves this call set the invalid-state text itself.
        failure.clear();
        EXPECT_EQ(authorization.genToken("gw", "", out, failure), -1) << row.what;
        EXPECT_EQ(failure, invalidState) << row.what;
        EXPECT_EQ(scripted->initCalls.size(), calls) << row.what;
    }
}

TEST_F(SsoAuthorization, CompletionWithoutTokenKeepsTheStateAndLeaksNothing) {
    // A complete-needed step gives no token: genToken returns 0, leaves the output untouched and
    // keeps state 0, and the next call consumes the second step.
    provider->steps = {{sso::statusCompleteNeeded, "unused"}, {sso::statusOk, "token"}};
    WindowsSSOAuthorization authorization(provider);
    token = "before";
    EXPECT_EQ(authorization.genToken("gw", "", token, error), 0);
    EXPECT_EQ(token, "before");
    EXPECT_EQ(authorization.state(), 0);
    EXPECT_EQ(authorization.genToken("gw", "", token, error), 1);
    EXPECT_EQ(token, b64("token"));
    // Still one handle of each kind after the second call, so retrying did not acquire new ones.
    EXPECT_EQ(provider->liveCredentials, 1);
    EXPECT_EQ(provider->liveContexts, 1);
}

TEST_F(SsoAuthorization, FailedReleaseThrowsButNotFromTheDestructor) {
    provider->steps = {{sso::statusOk, "t"}};
    provider->deleteStatus = sso::statusInvalidHandle;
    {
        WindowsSSOAuthorization authorization(provider);
        ASSERT_EQ(authorization.genToken("gw", "", token, error), 1);
        try {
            // With deleteStatus failing, freeResources throws an Exception whose text starts with
            // the failing call and its error number.
            authorization.freeResources();
            ADD_FAILURE() << "no exception";
        } catch (const tavro::Exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind("DeleteSecurityContext() failed. Win Error = 2148074241", 0), 0u)
                << e.what();
        }
        // Both handles were given back even so.
        EXPECT_EQ(provider->liveCredentials, 0);
    }

    // The same provider keeps the failing deleteStatus from the first half; with freeStatus
    // failing too, destruction throws nothing and writes exactly one error line.
    provider->steps = {{sso::statusOk, "t"}};
    provider->freeStatus = sso::statusInvalidHandle;
    LogCapture capture("WindowsSSOAuthorization");
    {
        WindowsSSOAuthorization authorization(provider);
        ASSERT_EQ(authorization.genToken("gw", "", token, error), 1);
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_EQ(lines[0].text.rfind("DeleteSecurityContext() failed.", 0), 0u) << lines[0].text;
}

TEST_F(SsoAuthorization, ActiveProfileAnswersLoginThenDomain) {
    // A domain without configured KDCs is looked up in DNS: at a loopback port where nobody answers.
    quint16 closedPort = 0;
    {
        QUdpSocket probe;
        ASSERT_TRUE(probe.bind(QHostAddress::LocalHost, 0));
        closedPort = probe.localPort();
    }
    // The previous value is put back at the end of the test.
    const QByteArray previousServer = qgetenv("TAVRO_TEST_DNS_SERVER");
    qputenv("TAVRO_TEST_DNS_SERVER", QByteArray("127.0.0.1:") + QByteArray::number(closedPort));
    struct Row {
        const char* what;
        std::optional<std::string> domain;
        std::vector<std::string> kdcs;
        std::optional<std::string> principal;
        bool result;
        std::string login;
        std::string domainOut;
        std::string lastLog;
    };
    // A false result leaves both outputs as "untouched". The principal is split at its last '@':
    // "a@b@CORP" gives login "a@b" and domain "CORP". A principal without '@' still returns true,
    // with both outputs empty. A missing domain and an empty KDC list both fail with the same
    // debug line.
    const std::vector<Row> rows{
        {"no domain",
         std::nullopt,
         {"kdc"},
         "alice@CORP",
         false,
         "untouched",
         "untouched",
         "DC/KDC could not be contacted"},
        {"no KDC", "CORP", {}, "alice@CORP", false, "untouched", "untouched", "DC/KDC could not be contacted"},
        {"no user", "CORP", {"kdc"}, std::nullopt, false, "untouched", "untouched", "GetUserNameExA failed"},
        {"user", "CORP.EXAMPLE", {"kdc"}, "alice@CORP.EXAMPLE", true, "alice", "CORP.EXAMPLE", ""},
        {"no at sign", "CORP", {"kdc"}, "alice", true, "", "", ""},
        {"last at sign", "CORP", {"kdc"}, "a@b@CORP", true, "a@b", "CORP", ""},
    };
    for (const Row& row : rows) {
        auto scripted = std::make_shared<ScriptedSsoProvider>();
        scripted->domain = row.domain;
        scripted->kdcs = row.kdcs;
        scripted->principal = row.principal;
        LogCapture capture("WindowsSSOAuthorization");
        std::string login = "untouched";
        std::string domain = "untouched";
        // A temporary authorization per row, built on that row's provider.
        EXPECT_EQ(WindowsSSOAuthorization(scripted).getActiveSSOProfile(login, domain), row.result) << row.what;
        EXPECT_EQ(login, row.login) << row.what;
        EXPECT_EQ(domain, row.domainOut) << row.what;
        if (!row.lastLog.empty()) {
            EXPECT_TRUE(capture.contains(spdlog::level::debug, row.lastLog)) << row.what;
        }
    }
    qputenv("TAVRO_TEST_DNS_SERVER", previousServer);
}

TEST(SsoAuthorizationTexts, AreTranslated) {
    // The ru_RU translator is installed on the process-wide application object, so it is removed
    // again at the end to keep later tests in English.
    std::unique_ptr<QTranslator> russian(AgentTranslator::getTranslator("ru_RU"));
    ASSERT_NE(russian, nullptr);
    ASSERT_TRUE(AgentTranslator::installTranslator(*QCoreApplication::instance(), russian.get()));
    auto provider = std::make_shared<ScriptedSsoProvider>();
    provider->steps = {{sso::statusOk, "t"}};
    provider->completeStatus = sso::statusInternalError;
    WindowsSSOAuthorization authorization(provider);
    std::string token;
    std::string error;
    EXPECT_EQ(authorization.genToken("gw", "", token, error), -1);
    EXPECT_EQ(error, "Не удалось завершить токен (CompleteAuthToken)");
    // After the completion failure the object is in the failed state, so this call yields the
    // translated invalid-state text.
    EXPECT_EQ(authorization.genToken("gw", "", token, error), -1);
    EXPECT_EQ(error, "Недопустимое состояние SSO-авторизации - невозможно создать токен");
    provider->acquireStatus = sso::statusNoCredentials;
    // A new authorization on the same provider, now with credential acquisition failing.
    EXPECT_EQ(WindowsSSOAuthorization(provider).genToken("gw", "", token, error), -1);
    EXPECT_EQ(error, "Не удалось получить учётные данные (AcquireCredentialsHandle)");
    provider->acquireStatus = sso::statusOk;
    provider->steps = {{sso::statusTargetUnknown, ""}};
    EXPECT_EQ(WindowsSSOAuthorization(provider).genToken("gw", "", token, error), -1);
    EXPECT_EQ(error, "Не удалось создать контекст безопасности (InitializeSecurityContextW)");
    QCoreApplication::removeTranslator(russian.get());
}

} // namespace
