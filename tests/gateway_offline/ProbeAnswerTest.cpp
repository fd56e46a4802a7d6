/*
 * Tests `ProbeAnswer`, which reads an HTTP response head from bytes given to `take` and settles
 * into NeedMore, Complete or Refused. `read` feeds a case in slices and collects the state,
 * status, Location and head length. Each case is checked both as one piece and as slices of 1, 2,
 * 7 and 4096 bytes, showing that the result never depends on where the bytes were split. Other
 * tests check that interim answers count toward the byte and line bounds, that a refusal names its
 * bound, and that nothing is taken once the state is decided.
 */
#include "ProbeAnswer.h"

#include <QByteArray>
#include <gtest/gtest.h>
#include <optional>

namespace {

using State = ProbeAnswer::State;

struct Outcome {
    State state;
    int status;
    std::optional<QByteArray> location;
    qsizetype headBytes;
};

// Slices run from `at` to at most `pieceSize` bytes on; with 10 bytes and `pieceSize` 4 the pieces
// are [0,4), [4,8) and [8,10). A `pieceSize` above the length gives one piece.
Outcome read(const QByteArray& bytes, qsizetype pieceSize) {
    ProbeAnswer answer;
    for (qsizetype at = 0; at < bytes.size(); at += pieceSize) {
        answer.take(QByteArrayView(bytes).sliced(at, std::min(pieceSize, bytes.size() - at)));
    }
    return {answer.state(), answer.status(), answer.location(), answer.headBytes()};
}

// A padding header line of exactly `size` bytes, line feed included.
QByteArray paddingLine(qsizetype size) {
    // 3 bytes of "X: " and 2 of CRLF, so a size of 10 gives five 'p' bytes and a 10-byte line.
    return "X: " + QByteArray(size - 5, 'p') + "\r\n";
}

// The status and Location of the final answer, whatever the pieces; the body after the head is never taken, and a
// head past its bounds or not HTTP is refused.
TEST(ProbeAnswerTest, TakesStatusAndLocationFromTheHeadOnly) {
    const QByteArray statusLine = "HTTP/1.1 302 Found\r\n";
    const QByteArray end = "Content-Length: 4\r\n\r\nbody";
    // Head bytes beside the padding: the status line, "Location: x\r\n" and the end without its body.
    const qsizetype fixed = statusLine.size() + 13 + end.size() - 4;
    QByteArray atBound = statusLine + "Location: x\r\n";
    // Padding is split into lines of at most 1000 bytes, so the byte bound is reached without one
    // endless line.
    for (qsizetype left = ProbeAnswer::maxHeadBytes - fixed; left > 0;) {
        const qsizetype line = std::min<qsizetype>(left, 1000);
        atBound += paddingLine(line);
        left -= line;
    }
    atBound += end;
    QByteArray hundredLines = statusLine + "Location: x\r\n";
    // With the Location and Content-Length lines, this makes exactly `maxHeaderLines` header
    // lines.
    for (int i = 0; i < ProbeAnswer::maxHeaderLines - 2; ++i) {
        hundredLines += "X: y\r\n";
    }
    hundredLines += end;
    // Interim answers count toward the head's bounds: 3,000 of them are 75,000 bytes before the final answer.
    const QByteArray interimFlood = QByteArray("HTTP/1.1 100 Continue\r\n\r\n").repeated(3000) + statusLine +
                                    "Location: https://b/connect\r\n" + end;
    struct Case {
        const char* name;
        QByteArray bytes;
        State state;
        int status;
        std::optional<QByteArray> location;
    };
    // Each "Past" case adds one byte or one line to its "At" case. Inserting after the status line
    // makes the head `maxHeadBytes` + 1 bytes, or `maxHeaderLines` + 1 lines.
    const Case cases[] = {
        {"Redirect", statusLine + "Location: https://b/connect\r\n" + end, State::Complete, 302,
         QByteArray("https://b/connect")},
        {"LineFeedsOnly", "HTTP/1.0 302 Found\nlocation:\t b \n\n", State::Complete, 302, QByteArray("b")},
        {"NoLocation", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", State::Complete, 200, std::nullopt},
        {"NoReason", "HTTP/1.1 404\r\n\r\n", State::Complete, 404, std::nullopt},
        {"EmptyLocation", statusLine + "Location:\r\n\r\n", State::Complete, 302, QByteArray()},
        {"TwoLocationsJoined", statusLine + "Location: a\r\nLOCATION: b\r\n\r\n", State::Complete, 302,
         QByteArray("a, b")},
        {"FoldedLocation", statusLine + "Location: a\r\n\tb\r\nX: c\r\n d\r\n\r\n", State::Complete, 302,
         QByteArray("a b")},
        {"NameMustMatchWhole", statusLine + "X-Location: a\r\nLocationX: b\r\n\r\n", State::Complete, 302,
         std::nullopt},
        {"InterimAnswerPassedOver", "HTTP/1.1 100 Continue\r\nLocation: a\r\n\r\n" + statusLine + "Location: b\r\n\r\n",
         State::Complete, 302, QByteArray("b")},
        {"SwitchingIsFinal", "HTTP/1.1 101 Switching Protocols\r\n\r\n", State::Complete, 101, std::nullopt},
        {"BlankLinesBefore", "\r\n\r\n" + statusLine + "\r\n", State::Complete, 302, std::nullopt},
        {"HeadAtTheByteBound", atBound, State::Complete, 302, QByteArray("x")},
        {"HeadPastTheByteBound", QByteArray(atBound).insert(statusLine.size(), 'X'), State::Refused, 0, std::nullopt},
        {"HeadAtTheLineBound", hundredLines, State::Complete, 302, QByteArray("x")},
        {"HeadPastTheLineBound", QByteArray(hundredLines).insert(statusLine.size(), "X: y\r\n"), State::Refused, 0,
         std::nullopt},
        {"EndlessLine", statusLine + "Location: " + QByteArray(200000, 'a'), State::Refused, 0, std::nullopt},
        {"NotHttp", "SSH-2.0-OpenSSH\r\n\r\n", State::Refused, 0, std::nullopt},
        {"TwoDigitStatus", "HTTP/1.1 30 Found\r\n\r\n", State::Refused, 0, std::nullopt},
        {"StatusRunsOn", "HTTP/1.1 3021 Found\r\n\r\n", State::Refused, 0, std::nullopt},
        {"StatusBelow100", "HTTP/1.1 099 X\r\n\r\n", State::Refused, 0, std::nullopt},
        {"HeadNotEnded", statusLine + "Location: a\r\n", State::NeedMore, 0, std::nullopt},
        {"InterimAnswersPastTheByteBound", interimFlood, State::Refused, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One more than the length, so `read` makes a single `take` of all the bytes.
        const Outcome whole = read(c.bytes, c.bytes.size() + 1);
        EXPECT_EQ(whole.state, c.state);
        EXPECT_EQ(whole.status, c.status);
        EXPECT_EQ(whole.location, c.location);
        // Holds for refused cases too: the counted head never goes past the byte bound.
        EXPECT_LE(whole.headBytes, ProbeAnswer::maxHeadBytes);
        // For cases ending in the 4-byte body, the head must stop before it. Redirect is 20 + 29 +
        // 25 = 74 bytes, so `headBytes` is 70.
        if (c.state == State::Complete && c.bytes.endsWith("body")) {
            EXPECT_EQ(whole.headBytes, c.bytes.size() - 4);
        }
        // Size 1 splits every CRLF and 7 cuts across tokens, so line ends and header names must be
        // handled across `take` calls.
        for (const qsizetype pieceSize : {1, 2, 7, 4096}) {
            const Outcome pieces = read(c.bytes, pieceSize);
            EXPECT_EQ(pieces.state, whole.state) << pieceSize;
            EXPECT_EQ(pieces.status, whole.status) << pieceSize;
            EXPECT_EQ(pieces.location, whole.location) << pieceSize;
            EXPECT_EQ(pieces.headBytes, whole.headBytes) << pieceSize;
        }
    }
}

// Interim answers count toward both bounds of the head, and a refusal names the bound that was broken.
TEST(ProbeAnswerTest, InterimAnswersCountTowardTheHeadsBounds) {
    const QByteArray final = "HTTP/1.1 302 Found\r\nLocation: b\r\n\r\n";
    const QByteArray interim = "HTTP/1.1 100 Continue\r\n\r\n";
    const QByteArray interimWithHeaders = "HTTP/1.1 103 Early Hints\r\nLink: a\r\nLink: b\r\n\r\n";
    // Each 100 answer is 25 bytes, so 3000 of them are 75,000 bytes, past 65536.
    const struct {
        const char* name;
        QByteArray bytes;
        const char* refusal;
    } cases[] = {
        {"BytesOfManyInterimAnswers", interim.repeated(3000) + final, "the head exceeds 65536 bytes"},
        // 51 answers of two header lines each, then the final one's Location: 103 lines.
        {"LinesOfManyInterimAnswers", interimWithHeaders.repeated(51) + final,
         "the head has more than 100 header lines"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A piece size of 25 matches one 100 answer, so in the first case every piece ends exactly
        // on an answer's end.
        for (const qsizetype pieceSize : {c.bytes.size(), qsizetype{1}, qsizetype{25}, qsizetype{4096}}) {
            ProbeAnswer answer;
            for (qsizetype at = 0; at < c.bytes.size(); at += pieceSize) {
                answer.take(QByteArrayView(c.bytes).sliced(at, std::min(pieceSize, c.bytes.size() - at)));
            }
            EXPECT_EQ(answer.state(), State::Refused) << pieceSize;
            // `refusal()` is compared as a C string, so the exact wording is part of what is
            // tested.
            EXPECT_STREQ(answer.refusal(), c.refusal) << pieceSize;
        }
    }
    // Fewer interim answers within both bounds still lead to the final one.
    ProbeAnswer within;
    // 40 answers of 46 bytes are 1,840 bytes; with the final Location they make 81 lines, inside
    // both bounds.
    EXPECT_EQ(within.take(interimWithHeaders.repeated(40) + final), State::Complete);
    EXPECT_EQ(within.location(), QByteArray("b"));
}

// After the head is complete or refused, nothing more is taken: the state stays and no byte is counted.
TEST(ProbeAnswerTest, TakesNothingOnceDecided) {
    ProbeAnswer complete;
    ASSERT_EQ(complete.take("HTTP/1.1 302 Found\r\nLocation: a\r\n\r\n"), State::Complete);
    const qsizetype head = complete.headBytes();
    // A second complete head passed after the first changes neither the state, the byte count nor
    // the Location.
    EXPECT_EQ(complete.take("HTTP/1.1 200 OK\r\nLocation: b\r\n\r\n"), State::Complete);
    EXPECT_EQ(complete.headBytes(), head);
    EXPECT_EQ(complete.location(), QByteArray("a"));

    ProbeAnswer refused;
    // Refused at the first line, without waiting for the end of the head, since it does not start
    // with "HTTP/".
    ASSERT_EQ(refused.take("garbage\r\n"), State::Refused);
    EXPECT_EQ(refused.take("HTTP/1.1 302 Found\r\nLocation: b\r\n\r\n"), State::Refused);
    EXPECT_EQ(refused.status(), 0);
    EXPECT_FALSE(refused.location().has_value());
}

} // namespace
