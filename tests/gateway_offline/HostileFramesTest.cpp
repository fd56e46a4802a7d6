/*
 * Feeds the engine hostile gateway frames (unreadable JSON, binary frames, huge texts, tokens
 * nested in other fields) and checks that each ends the attempt exactly once, with the expected
 * close code and failure event. Each case tears the fixture down and sets it up again, clearing
 * the events, so no state of one case reaches the next. untilAuthorizeSent brings every case to
 * the same point: the authorization request has just gone out. expectCleanLog is the shared check
 * that no captured line holds a token or outgrows its bound.
 */
#include "OfflineEngine.h"

#include <QCoreApplication>

namespace offline {
namespace {

using tavro::test::GatewayTransportDouble;

// Every token below holds "TOK"; no log line may hold it, whole or in part.
constexpr const char* tokenMark = "TOK";
// Bound on every captured line in the tests that call expectCleanLog; the huge-text test uses its
// own, larger bound.
constexpr size_t maxLineLength = 600;

// Only the first 300 characters of a failing line are printed, so a 10 MB line cannot flood the
// test output.
void expectCleanLog(const tavro::test::LogCapture& log) {
    for (const auto& line : log.texts()) {
        EXPECT_EQ(line.find(tokenMark), std::string::npos) << line.substr(0, 300);
        EXPECT_LE(line.size(), maxLineLength) << line.substr(0, 300);
    }
}

// Each frame must close the socket with a protocol error and fail the attempt. A warn line must
// show a masked excerpt of the frame, with values replaced by "***" and a cut marked by "…".
TEST_F(OfflineEngine, UnreadableFramesEndTheAttemptAndLeaveNoTokenInTheLog) {
    const QString huge(10 * 1024 * 1024, u'x');
    struct Case {
        const char* name;
        QString frame;
        QString logged; // a part of the warn line that must be there
    };
    // Worked offset for the 10 MB case: the 32-character head plus 10,485,760 'x' plus the
    // 24-character tail gives 10,485,816. The frame has no closing brace, so the error is reported
    // at its very end.
    const std::vector<Case> cases = {
        {"two objects in one frame",
         R"({"type":"auth_state","auth_token":"TOK-A1"}{"type":"x","session_token":"TOK-B2"})",
         R"(beginning {"type":"auth_state","auth_token":"***"}{"type":"x","***"…)"},
        {"truncated", R"({"type":"sso","status":"in_progress","access_token":"TOK-C3","session_token":"TO)",
         R"({"type":"sso","status":"***","access_token":"***","***"…)"},
        {"trailing byte", "{\"type\":\"auth_state\",\"authorized\":true,\"auth_token\":\"TOK-D4\"}\x01",
         R"({"type":"auth_state","authorized":true,"auth_token":"***"}***)"},
        {"cut inside the token", R"({"auth_token":"TOK-E5)", R"({"auth_token":"***")"},
        {"token without quotes", R"({"auth_token": TOK-F6})", R"({"auth_token": ***})"},
        {"escaped quote", R"({"auth_token":"TOK\"G7", "n": 12}})", R"({"auth_token":"***", "n": 12}})"},
        {"key cut before its colon", R"({"type":"update","password":"TOK-H8)", R"("type":"update","password":"***")"},
        {"root is an array", R"(["TOK-I9", {"auth_token": "TOK-J10"}])", "the root is not an object"},
        {"10 MB frame", R"({"type":"auth_state","message":")" + huge + R"(","auth_token":"TOK-K11")",
         "at offset 10485816 of 10485816 bytes, beginning {\"type\":\"auth_state\",\"message\":\"***\"…"},
        {"control characters in a key", "{\"a\nb\":\"TOK-L12\",", R"({"a?b":"***",)"},
        {"token followed by a colon", R"({"type":"auth_state","auth_token":"TOK-M13":"x"})",
         R"({"type":"auth_state","auth_token":"***":"***"})"},
        {"the type's value followed by a colon", R"({"type":"auth_token":"TOK-N14":"x"})",
         R"({"type":"auth_token":"***":"***"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        events.clear();
        SetUp();
        auto& transport = untilAuthorizeSent();
        transport.receive(c.frame);
        // ASSERT rather than EXPECT, because the next line indexes the first close.
        ASSERT_EQ(transport.closes().size(), 1U);
        EXPECT_EQ(transport.closes()[0].code, QWebSocketProtocol::CloseCodeProtocolError);
        // Lets the work that is still queued run before the events are read.
        QCoreApplication::processEvents();
        EXPECT_EQ(events.filter("failed|"), QStringList{"failed|Unsanctioned disconnect|1000|false"}) << dump();
        bool warned = false;
        // The prefix and the masked excerpt must appear in the same warn line; the two matching
        // separately would not count.
        for (const auto& line : log->lines()) {
            warned |= line.level == spdlog::level::warn && line.text.starts_with("Incorrect JSON from NGFW: ") &&
                      line.text.find(c.logged.toStdString()) != std::string::npos;
        }
        EXPECT_TRUE(warned) << dump();
        expectCleanLog(*log);
    }
}

// A binary frame must close with 1003 and fail the attempt both before and after authorization.
// deleteWireguard is expected exactly once in either branch.
TEST_F(OfflineEngine, ABinaryFrameClosesWith1003AndEndsTheAttemptAtOnce) {
    for (const bool authorized : {false, true}) {
        SCOPED_TRACE(authorized ? "authorized" : "waiting for the answer");
        TearDown();
        events.clear();
        SetUp();
        auto& transport = untilAuthorizeSent();
        // In the authorized branch the data plane is up first, so the failure has to end an
        // attempt that already has a tunnel.
        if (authorized) {
            transport.receive(
                R"({"type":"auth_state","authorized":true,"auth_token":"TOK-1","connection_type":"agent_eth"})");
            ASSERT_EQ(events.filter("dataPlaneCompleted").size(), 1);
        }
        transport.receiveBinary(QByteArray("{\"auth_token\":\"TOK-2\"}"));
        ASSERT_EQ(transport.closes().size(), 1U);
        EXPECT_EQ(transport.closes()[0].code, QWebSocketProtocol::CloseCodeDatatypeNotSupported);
        EXPECT_EQ(events.filter("failed|"),
                  QStringList{"failed|The gateway sent a binary frame on the control channel|0|false"});
        EXPECT_EQ(events.filter("deleteWireguard").size(), 1);
        EXPECT_EQ(engine->getState(), eState::Server::Error);
        // The peer's answer to the close, or anything else it still sends, ends nothing a second time.
        transport.peerCloses(QWebSocketProtocol::CloseCodeDatatypeNotSupported);
        transport.receiveBinary(QByteArray(1, '\0'));
        QCoreApplication::processEvents();
        EXPECT_EQ(events.filter("failed|").size(), 1);
        expectCleanLog(*log);
    }
}

// Each gateway text must reach its signal at most 1024 UTF-8 bytes long and end with "… [cut, N
// bytes in all]". N counts bytes, not characters: the 600 Ki 'é' give N = 1,228,800.
TEST_F(OfflineEngine, HugeGatewayTextsAreCutWithAMarker) {
    const QString huge = QString(10 * 1024 * 1024, u'm');
    const QString wide = QString(600 * 1024, QChar(0x00E9)); // two bytes each in UTF-8
    const QString authorized =
        R"({"type":"auth_state","authorized":true,"auth_token":"t","connection_type":"agent_eth"})";
    struct Case {
        const char* name;
        QStringList frames; // after the authorization request
        QString text;       // the gateway's text, before the cut
        const char* signal;
    };
    const auto refusal = [](const QString& text) {
        return R"({"type":"auth_state","authorized":false,"timeout":5,"message":")" + text + "\"}";
    };
    const std::vector<Case> cases = {
        {"refusal", {refusal(huge)}, huge, "failed|"},
        {"refusal in two-byte characters", {refusal(wide)}, wide, "failed|"},
        {"permanent refusal", {R"({"type":"auth_state","permanent":true,"message":")" + huge + "\"}"}, huge, "failed|"},
        {"refusal once authorized", {authorized, refusal(huge)}, huge, "failed|"},
        {"single sign-on refusal",
         {R"({"type":"sso","status":"not_authorized","error":")" + huge + "\"}"},
         huge,
         "failed|"},
        {"second-factor prompt",
         {R"({"type":"2fa_required","session_id":"s","message":")" + huge + "\"}"},
         huge,
         "requested2FACode|"},
        {"message out of place",
         {authorized, R"({"type":"auth_state","authorized":true,"note":")" + huge + "\"}"},
         {},
         "failed|Invalid State: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        events.clear();
        SetUp();
        auto& transport = untilAuthorizeSent();
        for (const auto& frame : c.frames) {
            transport.receive(frame);
        }
        // first() gives the first event that starts with the signal. The body is what follows that
        // prefix, up to the next '|'.
        const QString shown = first(c.signal);
        ASSERT_FALSE(shown.isEmpty()) << dump();
        const QString body = shown.mid(QString(c.signal).size()).section('|', 0, 0);
        const QByteArray utf8 = body.toUtf8();
        EXPECT_LE(utf8.size(), 1024) << c.name;
        EXPECT_TRUE(body.contains(" bytes in all]")) << body.right(80).toStdString();
        // A replacement character would mean a two-byte character was split at the cut.
        EXPECT_FALSE(body.contains(QChar::ReplacementCharacter));
        // Where a text is given, the kept part must be its own prefix of at least 960 bytes. The
        // case with no text checks only the bound and the marker.
        if (!c.text.isEmpty()) {
            const QString kept = body.section(QStringLiteral("… [cut, "), 0, 0);
            EXPECT_TRUE(c.text.startsWith(kept));
            EXPECT_GE(kept.toUtf8().size(), 960);
            EXPECT_TRUE(body.endsWith(QString("… [cut, %1 bytes in all]").arg(c.text.toUtf8().size())))
                << body.right(80).toStdString();
        }
        // This test's line bound is looser than maxLineLength, and expectCleanLog is not used
        // here.
        for (const auto& line : log->texts()) {
            EXPECT_LE(line.size(), 4096U + 64U) << line.substr(0, 200);
        }
    }
}

} // namespace
} // namespace offline

namespace offline {
namespace {

// Tokens buried in nested objects and arrays must be masked in every log line and every event. The
// first two levels of nesting hold auth_token and session_token.
TEST_F(OfflineEngine, TokensInsideOtherFieldsAreMaskedInEveryLogLineAndFailureText) {
    const QString nested =
        R"("data":{"auth_token":"TOK-N1","list":[{"session_token":"TOK-N2"}]},"access_token":"TOK-N3")";
    struct Case {
        const char* name;
        QString frame;
        // "authorizing twice" needs two frames: the first is a valid authorization, and only the
        // repeat is out of place.
        int times; // the frame ends the attempt the last time
    };
    const std::vector<Case> cases = {
        {"unexpected type", R"({"type":"weird",)" + nested + "}", 1},
        {"authorizing twice",
         R"({"type":"auth_state","authorized":true,"auth_token":"t","connection_type":"agent_eth",)" + nested + "}", 2},
        {"certificate out of place", R"({"type":"certificate_issued","machine_cert":"x",)" + nested + "}", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        events.clear();
        SetUp();
        auto& transport = untilAuthorizeSent();
        for (int i = 0; i < c.times; ++i) {
            transport.receive(c.frame);
        }
        // Exactly one failure, even though the frame in the second case is received twice.
        ASSERT_EQ(events.filter("failed|").size(), 1) << dump();
        EXPECT_FALSE(events.join("\n").contains(tokenMark));
        // Either spacing of the masked key is accepted.
        EXPECT_TRUE(log->mentions("\"auth_token\": \"******\"") || log->mentions("\"auth_token\":\"******\""))
            << dump();
        expectCleanLog(*log);
    }
}

} // namespace
} // namespace offline
