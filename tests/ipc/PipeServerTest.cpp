#include "Ipc/PipeServer.h"
#include "Exception.h"
#include "Ipc/LocalSocketName.h"
#include "Ipc/TLocalSocket.h"
#include "LogCapture.h"
#include "StateDirFixture.h"
#include "WaitFor.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using tavro::test::waitFor;

namespace {

constexpr std::string_view name = LocalSocketName::clientInstance;

// Each test gets its own state directory and session runtime base.
class PipeServerTest : public tavro::test::StateDirFixture {
protected:
    void SetUp() override {
        StateDirFixture::SetUp();
        ASSERT_TRUE(m_runtime.isValid());
        m_oldRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
    }
    void TearDown() override {
        qputenv("XDG_RUNTIME_DIR", m_oldRuntime);
        StateDirFixture::TearDown();
    }

    static std::unique_ptr<TLocalSocket> connectedClient() {
        auto client = std::make_unique<TLocalSocket>();
        client->connectToServer(name, QIODevice::ReadWrite);
        EXPECT_TRUE(client->waitForConnected(10000)) << client->errorString();
        return client;
    }

    static std::string startError(PipeServer& server) {
        try {
            server.start(name);
        } catch (const tavro::Exception& e) {
            return e.what();
        }
        return {};
    }

private:
    QTemporaryDir m_runtime;
    QByteArray m_oldRuntime;
};

} // namespace

TEST_F(PipeServerTest, ReEmitsTheMessagesOfEveryConnectionAndAnswersNothing) {
    PipeServer server;
    ASSERT_TRUE(server.start(name));
    QSignalSpy messages(&server, &PipeServer::newMessage);

    auto first = connectedClient();
    auto second = connectedClient();
    QSignalSpy firstReplies(first.get(), &TLocalSocket::newMessage);
    first->sendMessage({{"message_type", 0}});
    second->sendMessage({{"message_type", 0}, {"n", 2}});
    ASSERT_TRUE(waitFor([&] { return messages.size() == 2; }));
    ASSERT_TRUE(waitFor([&] { return server.findChildren<TLocalSocket*>().size() == 2; }));

    // A client that goes away takes its server-side connection with it.
    first.reset();
    EXPECT_TRUE(waitFor([&] { return server.findChildren<TLocalSocket*>().size() == 1; }));
    EXPECT_EQ(firstReplies.size(), 0);
}

TEST_F(PipeServerTest, ConnectionErrorsAreLogged) {
    tavro::test::LogCapture log("PipeServer");
    PipeServer server;
    server.start(name);
    auto client = connectedClient();
    const std::string text = "[1]\n";
    ASSERT_TRUE(waitFor([&] { return server.findChildren<TLocalSocket*>().size() == 1; }));
    client->sendMessage({{"message_type", 0}}); // a good line first: the connection is up
    QSignalSpy messages(&server, &PipeServer::newMessage);
    ASSERT_TRUE(messages.wait(10000));
    // Raw bytes through the client's descriptor: a root that is not an object.
    ASSERT_EQ(::write(static_cast<int>(client->socketDescriptor()), text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
    EXPECT_TRUE(waitFor([&] {
        return log.contains(spdlog::level::warn, "Error code: 19 message : Protocol error. Root is not an object.");
    }));
}

TEST_F(PipeServerTest, NeverTakesALiveSocketButReplacesAStaleOne) {
    PipeServer running;
    ASSERT_TRUE(running.start(name));
    EXPECT_EQ(startError(running), "Server socket is already listening. Server name: TavroPipeServer");

    PipeServer intruder;
    EXPECT_EQ(startError(intruder).rfind("Failed to listen on server socket. Server name: TavroPipeServer, error: ", 0),
              0u);
    QSignalSpy messages(&running, &PipeServer::newMessage);
    auto client = connectedClient();
    client->sendMessage({{"message_type", 0}});
    EXPECT_TRUE(messages.wait(10000)); // the running one still has its socket

    // A socket file whose server is gone is taken over; anything that is not a socket is left alone.
    const auto path = LocalSocketName::socketPath("Stale");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    PipeServer replacing;
    EXPECT_TRUE(replacing.start("Stale"));

    std::ofstream(LocalSocketName::socketPath("Plain")) << "data";
    PipeServer refused;
    EXPECT_THROW(refused.start("Plain"), tavro::Exception);
    std::ifstream kept(LocalSocketName::socketPath("Plain"));
    std::string content;
    kept >> content;
    EXPECT_EQ(content, "data");
}
