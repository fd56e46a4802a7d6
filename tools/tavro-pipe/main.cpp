// tavro-pipe: a small client of the local socket "Tavro" for scripts and tests.
//   tavro-pipe [--server NAME|PATH] [--timeout MS] [--expect TYPE]...
// Reads lines from standard input and sends each unchanged (a line feed added), prints every line the server sends
// as it arrives, and ends once input is done and every expected message type (a number or a name such as
// "AuthState") has arrived, one arrival per --expect. An input line "#wait TYPE" holds the rest of the input until
// a message of that type has arrived. Exit codes: 0 done, 1 timed out, 2 bad usage, 3 the server closed the
// connection (or could not be reached) before the expectations were met.
#include "Ipc/LocalSocketName.h"
#include "Ipc/MessageType.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTimer>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <optional>
#include <string>

namespace {

std::optional<int> parseType(const std::string& text) {
    for (int value = 0; value <= 42; ++value) {
        if (messageTypeName(value) == text) {
            return value;
        }
    }
    try {
        size_t used = 0;
        const int value = std::stoi(text, &used);
        return used == text.size() ? std::optional<int>(value) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

int usage() {
    std::fprintf(stderr, "usage: tavro-pipe [--server NAME|PATH] [--timeout MS] [--expect TYPE]...\n");
    return 2;
}

class Client {
public:
    Client(std::deque<std::string> input, std::map<int, int> expected)
        : m_input(std::move(input)), m_expected(expected) {
        QObject::connect(&m_socket, &QLocalSocket::connected, [this] { pump(); });
        QObject::connect(&m_socket, &QLocalSocket::readyRead, [this] { read(); });
        QObject::connect(&m_socket, &QLocalSocket::disconnected, [this] { finish(3, "disconnected"); });
        QObject::connect(&m_socket, &QLocalSocket::errorOccurred, [this](QLocalSocket::LocalSocketError error) {
            if (error != QLocalSocket::PeerClosedError) {
                finish(3, m_socket.errorString().toStdString());
            }
        });
    }

    void start(const std::string& server) {
        const auto path = LocalSocketName::socketPath(server);
        m_socket.connectToServer(QString::fromStdString(path.empty() ? server : path.string()));
    }

    void timedOut() { finish(1, "timed out"); }

private:
    void read() {
        while (m_socket.canReadLine()) {
            const QByteArray line = m_socket.readLine();
            std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
            std::fflush(stdout);
            const QJsonValue type = QJsonDocument::fromJson(line).object().value(QStringLiteral("message_type"));
            if (type.isDouble()) {
                ++m_arrived[type.toInt()];
            }
        }
        pump();
    }

    // Sends input up to the next unmet "#wait"; ends when input and expectations are done.
    void pump() {
        if (m_socket.state() != QLocalSocket::ConnectedState) {
            return;
        }
        while (!m_input.empty()) {
            const std::string& line = m_input.front();
            if (line.rfind("#wait ", 0) == 0) {
                const auto type = parseType(line.substr(6));
                if (!type) {
                    finish(2, "bad #wait line: " + line);
                    return;
                }
                if (m_arrived[*type] <= m_consumed[*type]) {
                    return;
                }
                ++m_consumed[*type];
            } else {
                m_socket.write(QByteArray::fromStdString(line + "\n"));
            }
            m_input.pop_front();
        }
        m_socket.flush();
        for (const auto& [type, count] : m_expected) {
            if (m_arrived[type] - m_consumed[type] < count) {
                return;
            }
        }
        finish(0, {});
    }

    void finish(int code, const std::string& why) {
        if (m_done) {
            return;
        }
        m_done = true;
        if (code == 3 && m_input.empty()) {
            bool met = true;
            for (const auto& [type, count] : m_expected) {
                met = met && m_arrived[type] - m_consumed[type] >= count;
            }
            code = met ? 0 : 3;
        }
        if (!why.empty() && code != 0) {
            std::fprintf(stderr, "tavro-pipe: %s\n", why.c_str());
        }
        m_socket.waitForBytesWritten(1000);
        QCoreApplication::exit(code);
    }

    QLocalSocket m_socket;
    std::deque<std::string> m_input;
    std::map<int, int> m_expected;
    std::map<int, int> m_arrived;
    std::map<int, int> m_consumed;
    bool m_done = false;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::string server(LocalSocketName::service);
    int timeoutMs = 10000;
    std::map<int, int> expected;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string value = argv[++i];
        if (option == "--server") {
            server = value;
        } else if (option == "--timeout") {
            timeoutMs = std::atoi(value.c_str());
        } else if (option == "--expect") {
            const auto type = parseType(value);
            if (!type) {
                return usage();
            }
            ++expected[*type];
        } else {
            return usage();
        }
    }
    std::deque<std::string> input;
    for (std::string line; std::getline(std::cin, line);) {
        input.push_back(line);
    }
    Client client(std::move(input), std::move(expected));
    QTimer::singleShot(timeoutMs, [&client] { client.timedOut(); });
    // Connected from inside the event loop, so that a failure to connect ends the run at once.
    QTimer::singleShot(0, [&client, &server] { client.start(server); });
    return QCoreApplication::exec();
}
