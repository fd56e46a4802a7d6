#include "platform/LocalListener.h"
#include "StateDirFixture.h"
#include "WaitFor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QTimer>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

class LocalListenerTest : public tavro::test::StateDirFixture {
protected:
    std::filesystem::path socketPath() const { return stateDir() / "listener"; }
};

sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

bool connectSocket(int fd, const std::filesystem::path& path) {
    const sockaddr_un address = addressOf(path);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The lowest descriptor number this process has free: as the soft limit, it leaves the process none.
rlim_t lowestFreeDescriptor() {
    int lowest = 0;
    while (::fcntl(lowest, F_GETFD) != -1) {
        ++lowest;
    }
    return static_cast<rlim_t>(lowest);
}

// Runs the event loop for a while.
void runFor(std::chrono::milliseconds time) {
    QElapsedTimer elapsed;
    elapsed.start();
    tavro::test::waitFor([&] { return elapsed.elapsed() >= time.count(); }, static_cast<int>(time.count()) + 1000);
}

} // namespace

// Clients connect while the process has no descriptor left: the listener keeps its socket and tries again after each
// pause, reporting the failure once an episode however often it retries; once descriptors are free every waiting
// client is accepted. After a quiet time without failures a new episode is reported again.
TEST_F(LocalListenerTest, NoDescriptorLeftPausesAcceptingAndIsReportedOnceAnEpisode) {
    platform::LocalListener listener({.pause = 20ms, .quiet = 1000ms});
    ASSERT_TRUE(listener.listen(socketPath()));
    std::vector<int> reported;
    int accepted = 0;
    QObject::connect(&listener, &platform::LocalListener::acceptFailed, [&](int error) { reported.push_back(error); });
    QObject::connect(&listener, &platform::LocalListener::newConnection, [&] { ++accepted; });
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    // One client served first, as a running service has: the sanitizer's first look at a type needs descriptors.
    {
        const int first = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_TRUE(connectSocket(first, socketPath()));
        ASSERT_TRUE(tavro::test::waitFor([&] { return accepted == 1; }, 5000));
        delete listener.nextPendingConnection();
        ::close(first);
        accepted = 0;
    }

    for (int episode = 1; episode <= 2; ++episode) {
        SCOPED_TRACE(episode);
        // Made before the limit is lowered: connecting takes no descriptor of the client's.
        std::vector<int> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            ASSERT_GE(clients.back(), 0);
        }
        const rlimit none{lowestFreeDescriptor(), own.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
        bool connected = true;
        for (const int fd : clients) {
            connected = connectSocket(fd, socketPath()) && connected;
        }
        runFor(300ms); // about fifteen tries
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
        EXPECT_TRUE(connected);
        EXPECT_EQ(reported, std::vector<int>(static_cast<std::size_t>(episode), EMFILE));
        EXPECT_EQ(accepted, 3 * (episode - 1));
        EXPECT_TRUE(listener.isListening());
        struct stat info {};
        EXPECT_EQ(::lstat(socketPath().c_str(), &info), 0);

        EXPECT_TRUE(tavro::test::waitFor([&] { return accepted == 3 * episode; }, 5000));
        for (int i = 0; i < 3; ++i) {
            std::unique_ptr<QLocalSocket> socket(listener.nextPendingConnection());
            ASSERT_NE(socket, nullptr);
            EXPECT_EQ(socket->state(), QLocalSocket::ConnectedState);
            EXPECT_EQ(socket->write("x", 1), 1);
            EXPECT_TRUE(socket->waitForBytesWritten(1000));
        }
        EXPECT_EQ(listener.nextPendingConnection(), nullptr);
        for (const int fd : clients) {
            char byte = 0;
            EXPECT_EQ(::recv(fd, &byte, 1, 0), 1);
            ::close(fd);
        }
        runFor(1100ms); // the quiet time: the next failure begins a new episode
    }
}

// Closing removes the socket file only while it is the one the listener made: a file put in its place stays.
TEST_F(LocalListenerTest, ClosingRemovesOnlyItsOwnSocketFile) {
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "its own");
        platform::LocalListener listener;
        ASSERT_TRUE(listener.listen(socketPath()));
        struct stat info {};
        ASSERT_EQ(::stat(socketPath().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0777u); // every local user may connect
        int other = -1;
        if (replaced) {
            ASSERT_EQ(::unlink(socketPath().c_str()), 0);
            other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_un address = addressOf(socketPath());
            ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        }
        listener.close();
        EXPECT_FALSE(listener.isListening());
        EXPECT_EQ(::lstat(socketPath().c_str(), &info) == 0, replaced);
        if (other >= 0) {
            ::close(other);
            ::unlink(socketPath().c_str());
        }
    }
}

// Clients that keep the backlog full (one that connects and closes without pause would) are accepted a few per turn
// of the event loop, the rest in the turns after: the loop's other sources run in between.
TEST_F(LocalListenerTest, WaitingClientsAreAcceptedAFewPerTurn) {
    platform::LocalListener listener;
    ASSERT_TRUE(listener.listen(socketPath()));
    int accepted = 0;
    QObject::connect(&listener, &platform::LocalListener::newConnection, [&] {
        ++accepted;
        delete listener.nextPendingConnection(); // taken at once, as the service does
    });
    constexpr int clients = 40;
    std::vector<int> connected;
    for (int i = 0; i < clients; ++i) {
        connected.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(connectSocket(connected.back(), socketPath())) << i;
    }
    // Another source of the loop, due every turn.
    int otherTurns = 0;
    QTimer other;
    other.setInterval(0);
    QObject::connect(&other, &QTimer::timeout, [&] { ++otherTurns; });
    other.start();

    int turns = 0;
    while (accepted < clients && turns < 1000) {
        const int before = accepted;
        QCoreApplication::processEvents();
        ++turns;
        EXPECT_LE(accepted - before, platform::LocalListener::acceptsPerTurn) << "turn " << turns;
    }
    EXPECT_EQ(accepted, clients);
    EXPECT_GE(turns, clients / platform::LocalListener::acceptsPerTurn);
    EXPECT_GE(otherTurns, turns / 2) << "the other source starved while clients were accepted";
    for (const int fd : connected) {
        ::close(fd);
    }
}
