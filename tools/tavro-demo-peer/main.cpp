// tavro-demo-peer <script.json>: stands in for the service on its local socket "Tavro" (in $TAVRO_STATE_DIR), so
// that the tray program can be shown without a gateway. It registers itself as the running service (the client's
// peer check then accepts it; run it as root), answers each request with the script's replies and, between two
// request types, sends the tunnel statistics once a second. Every message received is printed on standard output
// as one compact JSON line, with the password and the second-factor code masked.
//
// Script: {"greeting": [messages sent to each new connection],
//          "replies": {"<request type>": [message, or {"after_ms": n, "send": message}, ...]},
//          "statistics": {"start": <request type>, "stop": <request type>, "interval_ms": 1000}}
#include "Ipc/LocalSocketName.h"
#include "Ipc/MessageKeys.h"
#include "ProgramSide.h"
#include "platform/LocalSocketPath.h"
#include "platform/ServiceRecords.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

const ProgramSide thisProgramSide = ProgramSide::Service;

namespace {

constexpr int statisticsMessageType = 1;

void write(QLocalSocket* socket, const QJsonObject& message) {
    if (socket != nullptr && socket->state() == QLocalSocket::ConnectedState) {
        socket->write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
    }
}

void print(QJsonObject message) {
    for (const char* key : {MessageKeys::password, MessageKeys::twoFaCode}) {
        if (message.contains(key)) {
            message.insert(key, QString(message.value(key).toString().size(), '*'));
        }
    }
    std::printf("%s\n", QJsonDocument(message).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
}

// The one client of a demonstration and its script.
class Peer : public QObject {
public:
    explicit Peer(QJsonObject script) : m_script(std::move(script)) {
        const QJsonObject statistics = m_script.value("statistics").toObject();
        m_statisticsStart = statistics.value("start").toInt(-1);
        m_statisticsStop = statistics.value("stop").toInt(-1);
        m_statistics.setInterval(statistics.value("interval_ms").toInt(1000));
        connect(&m_statistics, &QTimer::timeout, this, &Peer::sendStatistics);
        connect(&m_server, &QLocalServer::newConnection, this, &Peer::accept);
    }

    bool listen() {
        const auto path = LocalSocketName::socketPath(LocalSocketName::service);
        if (path.empty() || !platform::prepareListeningFolder(path) || !platform::clearStaleSocket(path)) {
            return false;
        }
        m_server.setSocketOptions(QLocalServer::WorldAccessOption);
        if (!m_server.listen(QString::fromStdString(path.string()))) {
            return false;
        }
        platform::services::ServiceRecord record;
        record.name = "TavroService";
        record.state = platform::services::state::Running;
        record.processId = static_cast<uint32_t>(::getpid());
        return platform::services::write(record);
    }

private:
    void accept() {
        while (QLocalSocket* socket = m_server.nextPendingConnection()) {
            m_client = socket;
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            for (const QJsonValue& message : m_script.value("greeting").toArray()) {
                write(socket, message.toObject());
            }
        }
    }

    void read(QLocalSocket* socket) {
        while (socket->canReadLine()) {
            const QJsonObject message = QJsonDocument::fromJson(socket->readLine()).object();
            print(message);
            const int type = message.value(MessageKeys::type).toInt();
            answer(socket, type);
            if (type == m_statisticsStart) {
                m_sent = 0;
                m_statistics.start();
            } else if (type == m_statisticsStop) {
                m_statistics.stop();
            }
        }
    }

    void answer(QLocalSocket* socket, int type) {
        const QPointer<QLocalSocket> target(socket);
        int after = 0;
        for (const QJsonValue& value : m_script.value("replies").toObject().value(QString::number(type)).toArray()) {
            const QJsonObject reply = value.toObject();
            if (!reply.contains("send")) {
                write(target, reply);
                continue;
            }
            after += reply.value("after_ms").toInt();
            QTimer::singleShot(after, this,
                               [target, message = reply.value("send").toObject()] { write(target, message); });
        }
    }

    // Counters that grow like a tunnel's under a little traffic.
    void sendStatistics() {
        ++m_sent;
        const QJsonObject statistics{{"time_since_last_handshake", 2 + m_sent % 120},
                                     {"tx_bytes", 1800 * m_sent + 148},
                                     {"rx_bytes", 5300 * m_sent + 92},
                                     {"estimated_loss", 0.0},
                                     {"estimated_rtt", 12}};
        write(m_client, {{MessageKeys::type, statisticsMessageType}, {MessageKeys::wgStatistic, statistics}});
    }

    QJsonObject m_script;
    QLocalServer m_server;
    QPointer<QLocalSocket> m_client;
    QTimer m_statistics;
    int m_statisticsStart = -1;
    int m_statisticsStop = -1;
    qint64 m_sent = 0;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: tavro-demo-peer <script.json>\n");
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[1]));
    QJsonParseError error{};
    const QJsonDocument script =
        file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll(), &error) : QJsonDocument();
    if (!script.isObject()) {
        std::fprintf(stderr, "tavro-demo-peer: %s is no JSON object: %s\n", argv[1],
                     error.errorString().toLocal8Bit().constData());
        return 2;
    }
    Peer peer(script.object());
    if (!peer.listen()) {
        std::fprintf(stderr, "tavro-demo-peer: cannot listen on the service's socket in the state directory\n");
        return 1;
    }
    return QCoreApplication::exec();
}
