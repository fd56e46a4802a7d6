#include "Ipc/TLocalSocket.h"
#include "SocketPair.h"
#include "WaitFor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

using tavro::test::SocketPair;

namespace {

constexpr int waitMs = 10000;

struct Wrapped {
    SocketPair pair;
    std::unique_ptr<TLocalSocket> socket{new TLocalSocket(pair.takeSocket())};
    QSignalSpy messages{socket.get(), &TLocalSocket::newMessage};
    QSignalSpy errors{socket.get(), &TLocalSocket::errorOccurred};
    QSignalSpy disconnects{socket.get(), &TLocalSocket::disconnected};

    QJsonObject message(int i) const { return messages.at(i).at(0).toJsonObject(); }
};

QByteArray line(const QByteArray& filler, qsizetype size) {
    // {"x":"fff..."}\n with exactly `size` bytes in all.
    const QByteArray head = "{\"x\":\"";
    const QByteArray tail = "\"}\n";
    return head + filler.repeated(size - head.size() - tail.size()) + tail;
}

} // namespace

TEST(LocalSocket, SplitsLinesAndJoinsPieces) {
    Wrapped w;
    ASSERT_TRUE(w.pair.write("{\"message_type\":1}\n{\"message_type\":2,\"a\":\"b\"}\n{\"message_"));
    ASSERT_TRUE(w.messages.wait(waitMs));
    QTest::qWait(0);
    ASSERT_EQ(w.messages.size(), 2);
    EXPECT_EQ(w.message(0).value("message_type").toInt(), 1);
    EXPECT_EQ(w.message(1).value("a").toString(), "b");

    ASSERT_TRUE(w.pair.write("type\":3}"));
    ASSERT_TRUE(w.pair.write("\n"));
    ASSERT_TRUE(w.messages.wait(waitMs));
    EXPECT_EQ(w.message(2).value("message_type").toInt(), 3);
    EXPECT_EQ(w.errors.size(), 0);
}

TEST(LocalSocket, LongLineArrivingSlowlyIsDeliveredWithoutComplaint) {
    Wrapped w;
    const QByteArray big = line("a", 1024 * 1024);
    w.pair.writeInBackground(big, 16 * 1024);
    ASSERT_TRUE(w.messages.wait(waitMs));
    EXPECT_TRUE(w.pair.joinWriter());
    EXPECT_EQ(w.message(0).value("x").toString().size(), big.size() - 9);
    EXPECT_EQ(w.errors.size(), 0);
}

TEST(LocalSocket, LineWithoutEndPastTheLimitAbortsTheConnection) {
    // Complete lines of the largest size still pass; a longer one, complete or not, ends the connection.
    Wrapped ok;
    ok.pair.writeInBackground(line("b", TLocalSocket::maxLineLength), 256 * 1024);
    ASSERT_TRUE(ok.messages.wait(waitMs));
    EXPECT_EQ(ok.errors.size(), 0);

    for (const auto& bytes : {QByteArray(5 * 1024 * 1024, 'x'), line("c", TLocalSocket::maxLineLength + 1)}) {
        Wrapped w;
        w.pair.writeInBackground(bytes, 256 * 1024);
        ASSERT_TRUE(w.errors.wait(waitMs));
        EXPECT_EQ(w.socket->errorString(), "Too long line");
        EXPECT_EQ(w.socket->error(), QLocalSocket::OperationError);
        EXPECT_TRUE(w.disconnects.size() > 0 || w.disconnects.wait(waitMs));
        w.pair.joinWriter();
        EXPECT_FALSE(w.pair.write("x")); // the connection is gone
        EXPECT_EQ(w.messages.size(), 0);
    }
}

TEST(LocalSocket, BadLinesAreReportedAndConsumed) {
    const struct {
        QByteArray bytes;
        std::string error;
    } cases[] = {
        {"\n", "Protocol error at 1: illegal value"},
        {"not json\n", "Protocol error at 1: illegal value"},
        {"[1,2]\n", "Protocol error. Root is not an object."},
        {"{\"a\":1\n", "Protocol error at 7: unterminated object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.toStdString());
        Wrapped w;
        // The good line behind the bad one waits for the next notification.
        ASSERT_TRUE(w.pair.write(c.bytes + "{\"message_type\":9}\n"));
        ASSERT_TRUE(w.errors.wait(waitMs));
        EXPECT_EQ(w.socket->errorString(), c.error);
        EXPECT_EQ(w.socket->error(), QLocalSocket::OperationError);
        EXPECT_EQ(w.messages.size(), 0);
        ASSERT_TRUE(w.pair.write("{\"message_type\":10}\n"));
        ASSERT_TRUE(w.messages.wait(waitMs));
        QTest::qWait(0);
        ASSERT_EQ(w.messages.size(), 2);
        EXPECT_EQ(w.message(0).value("message_type").toInt(), 9);
        EXPECT_EQ(w.message(1).value("message_type").toInt(), 10);
        EXPECT_EQ(w.disconnects.size(), 0); // an error never closes the connection by itself
    }
}

TEST(LocalSocket, SendsOneCompactLinePerMessage) {
    Wrapped w;
    w.socket->sendMessage({{"message_type", 30}, {"subject", "is_running"}, {"list", QJsonArray{1, 2}}});
    w.socket->sendMessage(QJsonObject{{"message_type", 9}});
    ASSERT_TRUE(w.socket->waitForBytesWritten(waitMs));
    QByteArray got;
    EXPECT_TRUE(tavro::test::waitFor([&] { return (got += w.pair.readAvailable()).count('\n') == 2; }));
    EXPECT_EQ(got, "{\"list\":[1,2],\"message_type\":30,\"subject\":\"is_running\"}\n{\"message_type\":9}\n");
}

TEST(LocalSocket, SendingOnAClosedConnectionIsReported) {
    Wrapped w;
    w.pair.closeRaw();
    ASSERT_TRUE(w.disconnects.wait(waitMs));
    w.errors.clear();
    w.socket->sendMessage({{"message_type", 9}});
    ASSERT_GE(w.errors.size(), 1);
    EXPECT_EQ(w.socket->errorString(), "Can't write to socket whole message");
    EXPECT_EQ(w.errors.last().at(0).value<QLocalSocket::LocalSocketError>(), QLocalSocket::OperationError);
}

// Output waits in memory until the peer reads it: with a bound set, a peer that reads still gets everything,
// however much; one that never reads is dropped once the unread output passes the bound, as a peer whose line
// never ends is.
TEST(LocalSocket, OutputThePeerLeavesUnreadIsBounded) {
    const QJsonObject big{{"x", QString(1024 * 1024, 'o')}};
    const qsizetype lineSize = QJsonDocument(big).toJson(QJsonDocument::Compact).size() + 1;
    constexpr qint64 bound = 8 * 1024 * 1024;
    const int count = 3 * bound / lineSize;
    for (const bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "a peer that reads" : "a peer that never reads");
        Wrapped w;
        w.socket->setMaxUnsentOutput(bound);
        QByteArray got;
        int sent = 0;
        for (; sent < count && w.errors.isEmpty(); ++sent) {
            w.socket->sendMessage(big);
            QCoreApplication::processEvents(); // the socket hands what it can to the system
            while (reads && got.size() < (sent + 1) * lineSize) {
                QCoreApplication::processEvents();
                got += w.pair.readAvailable();
            }
        }
        if (reads) {
            EXPECT_EQ(w.errors.size(), 0);
            EXPECT_EQ(got.count('\n'), count);
            continue;
        }
        ASSERT_EQ(w.errors.size(), 1);
        EXPECT_EQ(w.socket->errorString(), "Too much unsent output");
        EXPECT_EQ(w.socket->error(), QLocalSocket::OperationError);
        EXPECT_TRUE(w.disconnects.size() > 0 || w.disconnects.wait(waitMs));
        // The bound, one message past it and what the system's buffer took, no more.
        EXPECT_LE(sent * lineSize, bound + 4 * lineSize);
    }
}

// A message whose line the peer would refuse (and drop the connection for) is not written at all: the sender is
// told, nothing reaches the peer, and a line at the bound and the messages after it still go out.
TEST(LocalSocket, AMessagePastTheLineBoundIsNotSent) {
    Wrapped w;
    w.socket->setHoldOverlongLines(true);
    const qsizetype overhead = QJsonDocument(QJsonObject{{"x", ""}}).toJson(QJsonDocument::Compact).size() + 1;
    const QJsonObject over{{"x", QString(TLocalSocket::maxLineLength - overhead + 1, 'o')}};
    const QJsonObject atBound{{"x", QString(TLocalSocket::maxLineLength - overhead, 'a')}};
    EXPECT_FALSE(w.socket->sendMessage(over));
    EXPECT_TRUE(w.socket->sendMessage(atBound));
    EXPECT_TRUE(w.socket->sendMessage({{"message_type", 9}}));
    QByteArray got;
    EXPECT_TRUE(tavro::test::waitFor([&] { return (got += w.pair.readAvailable()).count('\n') == 2; }));
    EXPECT_EQ(got.indexOf('o'), -1);
    EXPECT_EQ(got.indexOf('\n'), TLocalSocket::maxLineLength - 1);
    EXPECT_TRUE(got.endsWith("{\"message_type\":9}\n"));
    EXPECT_EQ(w.errors.size(), 0);
    EXPECT_EQ(w.disconnects.size(), 0);
}

// A peer that sends lines without pause: a few are handled per turn of the event loop, another socket's lines are
// served in between, and every line arrives, in order, the longest one too (what waits unread in our buffer is
// bounded by one line's bound, the rest waits in the system's: reading goes on once lines are taken from it).
TEST(LocalSocket, AFloodOfLinesIsHandledAFewPerTurnWithoutStarvingOthers) {
    Wrapped flood;
    Wrapped other;
    constexpr int lines = 2500; // about 5 MiB: more than one line's bound waits at times
    const QByteArray padding(2030, 'p');
    QByteArray bytes;
    for (int i = 0; i < lines; ++i) {
        bytes += "{\"n\":" + QByteArray::number(i) + ",\"p\":\"" + padding + "\"}\n";
    }
    const QByteArray longest = line("z", TLocalSocket::maxLineLength);
    flood.pair.writeInBackground(bytes + longest, 64 * 1024);
    ASSERT_TRUE(flood.messages.wait(waitMs));
    ASSERT_TRUE(other.pair.write("{\"message_type\":2}\n"));

    int turns = 0;
    int otherServedAt = -1;
    QElapsedTimer elapsed;
    elapsed.start();
    while (flood.messages.size() < lines + 1 && elapsed.elapsed() < 60000) {
        const qsizetype before = flood.messages.size();
        QCoreApplication::processEvents();
        ++turns;
        // A turn runs the notification's share or the continuation's, not both.
        EXPECT_LE(flood.messages.size() - before, TLocalSocket::linesPerTurn) << "turn " << turns;
        if (otherServedAt < 0 && other.messages.size() == 1) {
            otherServedAt = static_cast<int>(flood.messages.size());
        }
    }
    EXPECT_TRUE(flood.pair.joinWriter());
    ASSERT_EQ(flood.messages.size(), lines + 1);
    for (int i = 0; i < lines; i += 97) {
        EXPECT_EQ(flood.message(i).value("n").toInt(), i);
    }
    EXPECT_EQ(flood.message(lines).value("x").toString().size(), longest.size() - 9);
    EXPECT_EQ(flood.errors.size(), 0);
    EXPECT_GE(otherServedAt, 0);
    EXPECT_LT(otherServedAt, 10 * TLocalSocket::linesPerTurn) << "the other socket waited for the flood";

    // A peer that sends many lines and closes: its end is reported after its lines, as it sent them.
    Wrapped closing;
    qsizetype handledAtEnd = -1;
    qsizetype handledAtError = -1;
    QObject::connect(closing.socket.get(), &TLocalSocket::disconnected,
                     [&] { handledAtEnd = closing.messages.size(); });
    QObject::connect(closing.socket.get(), &TLocalSocket::errorOccurred,
                     [&] { handledAtError = closing.messages.size(); });
    ASSERT_TRUE(closing.pair.write(bytes.left(bytes.indexOf("{\"n\":100,"))));
    closing.pair.closeRaw();
    EXPECT_TRUE(tavro::test::waitFor([&] { return handledAtEnd >= 0; }, waitMs));
    EXPECT_EQ(handledAtEnd, 100);
    EXPECT_TRUE(handledAtError == -1 || handledAtError == 100) << handledAtError; // the peer's close, if reported
}
