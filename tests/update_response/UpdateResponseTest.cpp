/*
 * Checks how UpdateResponse frames an HTTP response that arrives in pieces: the head up to the
 * blank line, then exactly the body that Content-Length announces. Each case feeds its pieces in
 * order to one UpdateResponse built with the case's length limit, passing the same body buffer to
 * every take() call. The fault from the last call, the collected body and complete() are then
 * compared with the case.
 */
#include "UpdateResponse.h"

#include <QByteArray>
#include <QList>
#include <gtest/gtest.h>
#include <string>

namespace {

using Fault = UpdateResponse::Fault;

// One table row: the input pieces, the length limit passed to the constructor, and the fault, body
// and completeness expected at the end.
struct Case {
    const char* name;
    QList<QByteArray> pieces; // as the connection delivers them
    uint64_t maxLength;
    Fault fault;
    QByteArray body;
    bool complete;
};

// Announces 5 bytes, so "hello" fills the body exactly and any further byte is too many.
const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n";

// A response in any pieces gives the same body or the same fault.
TEST(UpdateResponseTest, FramesTheHeadAndTheAnnouncedBody) {
    // A status line and one header value of maxHeadBytes bytes with no blank line, so the head
    // passes its limit before it ends.
    const QByteArray bigHead = "HTTP/1.1 200 OK\r\nX: " + QByteArray(UpdateResponse::maxHeadBytes, 'x');
    const Case cases[] = {
        {"WholeInOnePiece", {head + "hello"}, UINT64_MAX, Fault::None, "hello", true},
        {"BlankLineSplitAcrossReads",
         {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r", "\nhel", "lo"},
         UINT64_MAX,
         Fault::None,
         "hello",
         true},
        {"ByteByByte", {}, UINT64_MAX, Fault::None, "hello", true},
        {"ShortBodyIsIncomplete", {head + "hel"}, UINT64_MAX, Fault::None, "hel", false},
        {"NoBlankLineYet", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"}, UINT64_MAX, Fault::None, "", false},
        {"MoreThanAnnounced", {head + "hello!"}, UINT64_MAX, Fault::TooLong, "", false},
        {"MoreThanAnnouncedLater", {head + "hel", "lo!"}, UINT64_MAX, Fault::TooLong, "hel", false},
        {"Chunked",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
         UINT64_MAX,
         Fault::Chunked,
         "",
         false},
        {"NoLength",
         {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello"},
         UINT64_MAX,
         Fault::LengthInvalid,
         "",
         false},
        {"ZeroLength", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, UINT64_MAX, Fault::LengthInvalid, "", false},
        {"LengthNamedInsideAValueOnly",
         {"HTTP/1.1 200 OK\r\nX-Note: content-length: 5\r\n\r\nhello"},
         UINT64_MAX,
         Fault::LengthInvalid,
         "",
         false},
        {"LengthPastTheCallersLimit", {head + "hello"}, 4, Fault::LengthInvalid, "", false},
        {"LengthPastAnInt",
         {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n"},
         UINT64_MAX,
         Fault::LengthInvalid,
         "",
         false},
        {"HeadTooLarge", {bigHead}, UINT64_MAX, Fault::HeadTooLarge, "", false},
        {"FaultStays", {"HTTP/1.1 200 OK\r\n\r\n", head + "hello"}, UINT64_MAX, Fault::LengthInvalid, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QList<QByteArray> pieces = c.pieces;
        // An empty piece list marks the ByteByByte case, which sends head plus "hello" one byte
        // per take() call.
        if (pieces.isEmpty()) {
            for (const char byte : head + "hello") {
                pieces.append(QByteArray(1, byte));
            }
        }
        UpdateResponse response(c.maxLength);
        QByteArray body;
        Fault fault = Fault::None;
        // Only the last return value is kept, so FaultStays passes only if a fault from an earlier
        // piece is still reported after valid input follows.
        for (const auto& piece : pieces) {
            fault = response.take(piece, body);
        }
        EXPECT_EQ(fault, c.fault);
        EXPECT_EQ(body, c.body);
        EXPECT_EQ(response.complete(), c.complete);
    }
}

} // namespace
