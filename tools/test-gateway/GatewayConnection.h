#pragma once

#include "WebSocketFrame.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSslSocket>
#include <deque>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace testgateway {

class TestGateway;

// One accepted TLS connection: a probe, a control WebSocket running the conversation, or an update download.
class GatewayConnection : public QObject {
    Q_OBJECT

public:
    GatewayConnection(TestGateway& gateway, int id, QSslSocket* socket, int localPort);
    ~GatewayConnection() override;

private:
    void onEncrypted();
    void onReadyRead();
    void onDisconnected();
    void handleRequestHead(const QByteArray& head);
    void answerProbe(const QByteArray& head);
    void pumpProbe();
    void acceptWebSocket(const QByteArray& head);
    void readFrames();
    void handleMessage(const QByteArray& payload);

    // The conversation.
    void advance();
    void runStep(const QJsonObject& step);
    using MessageHandler = std::function<void(const QJsonObject&)>;
    void awaitMessage(const QString& expectedType, MessageHandler handler);
    bool checkKeys(const QJsonObject& keys, const QJsonObject& message);
    void violation(const QString& text);
    void thirdFactor(const QJsonObject& step);
    void onCertificateResponse(const QJsonObject& step, const QJsonObject& message);
    void onProof(const QJsonObject& message);
    // `step` may name the "forward_nets" of this order in place of the gateway's own.
    void onTunnelRequest(const QJsonObject& step, const QJsonObject& message);
    bool autoAnswer(const QString& type, const QJsonObject& message);

    void sendObject(const QJsonObject& object);
    void sendText(const QByteArray& text);
    void sendFrame(uint8_t opcode, const QByteArray& payload);
    void sendClose(uint16_t code, const QByteArray& reason);
    void sendLarge(const QJsonObject& step);
    void sendRepeated(const QJsonObject& step);
    void stopReading(const QJsonObject& step);
    void sendBurst(const QJsonObject& step);
    void pingFlood(const QJsonObject& step);
    void pumpPings();
    void pumpLarge();
    void drop(const QString& how);
    void record(const QString& event, QJsonObject fields = {});

    TestGateway& m_gateway;
    int m_id;
    QPointer<QSslSocket> m_socket;
    int m_localPort;
    QByteArray m_head;
    bool m_webSocket = false;
    bool m_handedOver = false; // to the update server
    bool m_closeSent = false;
    bool m_ended = false;
    bool m_pongsStalled = false;
    bool m_notReading = false; // what the agent sends stays unread
    bool m_pingFlood = false;  // empty pings written as fast as the socket takes them
    qint64 m_pongsIn = 0;      // counted, not recorded, during a ping flood
    QString m_discardType;     // messages of this type are counted, not recorded or kept (the answers to a burst)
    qint64 m_discarded = 0;
    bool m_waiting = false;
    FrameReader m_reader;
    MessageAssembler m_assembler;
    std::vector<std::pair<QJsonArray, qsizetype>> m_stack;
    std::deque<QJsonObject> m_inbox;
    QString m_expectedType;
    MessageHandler m_handler;
    QByteArray m_serverNonce;
    QString m_peerKey;
    QString m_tunnelAddress; // held in the gateway's pool until the connection ends
    QString m_peerAddress;   // the agent's tunnel address, "address/32"
    // The terminal users this connection authorized: SID -> virtual address.
    std::map<QString, QString> m_terminalAddresses;
    bool updateAllowedIps();

    // A large message written as the socket drains, so that the gateway holds little of it at a time.
    struct LargeMessage {
        QByteArray head;
        QByteArray tail;
        qint64 total = 0;
        qint64 frames = 1;
        qint64 frameIndex = 0;
        qint64 frameEnd = 0;
        qint64 written = 0; // payload bytes
        bool active = false;
    };
    LargeMessage m_large;

    // A probe answer with many header lines or a large body, written as the socket drains.
    struct ProbeStream {
        qint64 headerLines = 0;
        qint64 linesWritten = 0;
        QByteArray headEnd;
        bool headEnded = false;
        qint64 bodyBytes = 0;
        qint64 bodyWritten = 0;
        qint64 written = 0; // all bytes, head included
        bool active = false;
    };
    ProbeStream m_probeStream;
};

} // namespace testgateway
