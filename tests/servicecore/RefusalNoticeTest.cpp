#include "ServiceCore/ClientConnection.h"
#include "ServiceCore/TavroService.h"
#include "ServiceFixture.h"
#include "WaitFor.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class RefusalNotice : public servicecore_test::ServiceFixture {};

// A connected QLocalSocket and the raw descriptor of its other end.
std::pair<QLocalSocket*, int> connectedPair() {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
        return {nullptr, -1};
    }
    auto* socket = new QLocalSocket;
    socket->setSocketDescriptor(fds[0], QLocalSocket::ConnectedState, QIODevice::ReadWrite);
    return {socket, fds[1]};
}

// A QLocalSocket whose peer, as the kernel recorded it, is a process of account `uid`: a child that takes that
// account connects to a listening socket of this process (nullptr when the machine does not let the test do so).
QLocalSocket* connectedFromAccount(uid_t uid) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = sizeof(sa_family_t); // an abstract address the kernel picks
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 1) != 0) {
        return nullptr;
    }
    length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const pid_t child = ::fork();
    if (child == 0) {
        const int own = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const bool ok = ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0 &&
                        ::connect(own, reinterpret_cast<sockaddr*>(&address), length) == 0;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const int accepted =
        WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(listener);
    if (accepted < 0) {
        return nullptr;
    }
    auto* socket = new QLocalSocket;
    socket->setSocketDescriptor(accepted, QLocalSocket::ConnectedState, QIODevice::ReadWrite);
    return socket;
}

int countOf(const QByteArray& bytes, const QByteArray& what) {
    return static_cast<int>(bytes.count(what));
}

} // namespace

// Every refused client of the connected client's own account sends the connected one "is_visible". Refusals come as
// fast as anyone can connect, faster than the connected client reads: at most one notice waits in its output, so they
// can never fill it (past its bound the service would drop that client); once it has left, the next refusal sends a new
// one.
TEST_F(RefusalNotice, AtMostOneWaitsForTheConnectedClient) {
    const auto [socket, raw] = connectedPair();
    ASSERT_NE(socket, nullptr);
    ClientConnection connection(socket, nullptr);
    const QByteArray notice = R"({"message_type":30,"subject":"is_visible"})";

    const auto refuse = [&connection] {
        const auto [refused, other] = connectedPair();
        ASSERT_NE(refused, nullptr);
        connection.sendDenySecondSession(refused);
        ::close(other);
    };
    const auto received = [raw = raw] {
        QByteArray got;
        char buffer[65536];
        // What the service's socket still holds goes out as the loop runs.
        tavro::test::waitFor(
            [&] {
                for (ssize_t n; (n = ::recv(raw, buffer, sizeof buffer, 0)) > 0;) {
                    got.append(buffer, n);
                }
                return false;
            },
            300);
        return got;
    };

    // Without a turn of the loop in between, nothing leaves: a thousand refusals queue one notice.
    for (int i = 0; i < 1000; ++i) {
        refuse();
    }
    EXPECT_EQ(countOf(received(), notice), 1);
    // Gone to the client: the next refusal tells it again.
    refuse();
    refuse();
    EXPECT_EQ(countOf(received(), notice), 1);

    // Another account's connections are refused without a word to this user's window: they must not raise it.
    for (int i = 0; i < 3; ++i) {
        QLocalSocket* stranger = connectedFromAccount(65534);
        if (stranger == nullptr) {
            GTEST_SKIP() << "this test needs root to connect as another account";
        }
        connection.sendDenySecondSession(stranger);
    }
    EXPECT_EQ(countOf(received(), notice), 0);
    ::close(raw);
}
