/*
 * Serves one accepted TLS connection of the test gateway. It reads an HTTP request head, then
 * hands the socket to a download responder, answers 404, answers a configurable probe, or upgrades
 * to WebSocket and drives a scripted conversation with the agent. The script is a stack of (steps,
 * index) pairs walked by advance(). A step that needs an agent message registers a handler through
 * awaitMessage() and sets m_waiting; handleMessage() later runs that handler and calls advance()
 * again. Bulk output (probe answers, large messages, ping floods) is pumped on
 * encryptedBytesWritten, so only a few chunks wait in the socket. Every event goes to the
 * gateway's transcript through record(), with secret fields masked.
 */
#include "GatewayConnection.h"

#include "RequestHead.h"
#include "TestGateway.h"

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTimer>
#include <memory>
#include <sys/socket.h>

namespace testgateway {

namespace {

// A peer that sends more than 16 KiB without the blank line ending a head is aborted rather than
// buffered further.
constexpr qsizetype maxHeadSize = 16 * 1024;

// Values that never appear in a transcript.
const QStringList secretKeys = {"password", "2fa_code", "token", "session_token", "access_token", "auth_token"};

// Each secret string is replaced by as many asterisks as it has characters, so its length stays
// visible; for example, "abc" becomes "***". Non-string values and nested objects are left as they
// are. The object is taken by value, so the caller's copy keeps the real values.
QJsonObject masked(QJsonObject object) {
    for (const auto& key : secretKeys) {
        if (object.value(key).isString()) {
            object.insert(key, QString(object.value(key).toString().size(), '*'));
        }
    }
    return object;
}

// These are the type names that script "keys" checks compare against. An absent key reads as
// Undefined and becomes "missing", so a script can require a key to be absent.
QString typeName(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Null:
        return "null";
    case QJsonValue::Bool:
        return "bool";
    case QJsonValue::Double:
        return "number";
    case QJsonValue::String:
        return "string";
    case QJsonValue::Array:
        return "array";
    case QJsonValue::Object:
        return "object";
    case QJsonValue::Undefined:
        break;
    }
    return "missing";
}

// Matches the header name without regard to case, and the first match wins. Splitting on '\n'
// leaves a '\r' on each line, which trimmed() removes. An absent header gives an empty value.
QByteArray headerValue(const QByteArray& head, const QByteArray& name) {
    for (const QByteArray& line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower()) {
            return line.mid(colon + 1).trimmed();
        }
    }
    return {};
}

// Bytes from the system random generator. They serve as the server nonces of the third-factor
// exchange.
QByteArray randomBytes(int size) {
    QByteArray bytes(size, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(QRandomGenerator::system()->bounded(256));
    }
    return bytes;
}

} // namespace

// The connection is a child of the gateway and the socket a child of the connection, so deleting
// the connection deletes its socket. A remote close is not recorded as an error, since
// onDisconnected records the end.
GatewayConnection::GatewayConnection(TestGateway& gateway, int id, QSslSocket* socket, int localPort)
    : QObject(&gateway), m_gateway(gateway), m_id(id), m_socket(socket), m_localPort(localPort) {
    socket->setParent(this);
    connect(socket, &QSslSocket::encrypted, this, &GatewayConnection::onEncrypted);
    connect(socket, &QSslSocket::readyRead, this, &GatewayConnection::onReadyRead);
    connect(socket, &QSslSocket::disconnected, this, &GatewayConnection::onDisconnected);
    connect(socket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error != QAbstractSocket::RemoteHostClosedError) {
            record("socket_error", {{"error", static_cast<int>(error)}, {"text", m_socket->errorString()}});
        }
    });
}

// Repeats the teardown for a connection destroyed without a disconnect. onDisconnected clears
// m_peerKey, so a peer is never removed twice.
GatewayConnection::~GatewayConnection() {
    if (!m_peerKey.isEmpty() && m_gateway.wireguard() != nullptr) {
        m_gateway.wireguard()->removePeer(m_peerKey);
    }
    m_gateway.releaseTunnelAddress(m_tunnelAddress);
}

void GatewayConnection::record(const QString& event, QJsonObject fields) {
    m_gateway.record(m_id, event, std::move(fields));
}

// Any negotiated protocol other than TLS 1.3 is recorded as TLSv1.2.
void GatewayConnection::onEncrypted() {
    record("tls", {{"alpn", QString::fromLatin1(m_socket->sslConfiguration().nextNegotiatedProtocol())},
                   {"protocol", m_socket->sessionProtocol() == QSsl::TlsV1_3 ? "TLSv1.3" : "TLSv1.2"}});
}

// m_ended makes "disconnected" appear once, and also stops readFrames and advance. deleteLater
// defers deletion to the event loop, because this runs inside the socket's own signal.
void GatewayConnection::onDisconnected() {
    if (m_probeStream.active) {
        // The agent hung up before the whole answer was written.
        m_probeStream.active = false;
        record("probe_sent", {{"bytes", m_probeStream.written}, {"complete", false}});
    }
    if (!m_ended) {
        m_ended = true;
        record("disconnected", {{"pongs_in", m_pongsIn}, {"discarded", m_discarded}});
    }
    if (!m_peerKey.isEmpty() && m_gateway.wireguard() != nullptr) {
        m_gateway.wireguard()->removePeer(m_peerKey);
        record("peer_removed", {{"public_key", m_peerKey}});
        m_peerKey.clear();
    }
    m_gateway.releaseTunnelAddress(m_tunnelAddress);
    m_tunnelAddress.clear();
    deleteLater();
}

// After a hand-over, or once reading has stopped, incoming data stays in the socket. Until the
// head's blank line arrives, bytes collect in m_head. Anything after the blank line, such as a
// frame sent right behind the upgrade request, moves into the frame reader so it is not lost.
void GatewayConnection::onReadyRead() {
    if (m_handedOver || m_notReading) {
        return;
    }
    if (m_webSocket) {
        m_reader.append(m_socket->readAll());
        readFrames();
        return;
    }
    m_head.append(m_socket->readAll());
    const qsizetype end = m_head.indexOf("\r\n\r\n");
    if (end < 0) {
        if (m_head.size() > maxHeadSize) {
            m_socket->abort();
        }
        return;
    }
    const QByteArray head = m_head.left(end);
    m_reader.append(m_head.mid(end + 4));
    m_head.clear();
    handleRequestHead(head);
}

// The path is the request line's second word. Anything other than exactly "/connect", a query
// string included, goes to the download responder when there is one and the head parses; otherwise
// it gets a 404 and a close. The blank line cut off earlier is put back before parsing.
void GatewayConnection::handleRequestHead(const QByteArray& head) {
    const QByteArray requestLine = head.left(head.indexOf("\r\n"));
    record("request", {{"head", QString::fromUtf8(head)}, {"port", m_localPort}});
    const QList<QByteArray> parts = requestLine.split(' ');
    const QByteArray path = parts.size() > 1 ? parts[1] : QByteArray();
    if (path != "/connect") {
        const auto request = RequestHead::parse(head + "\r\n\r\n");
        if (m_gateway.downloadResponder() != nullptr && request) {
            record("download", {{"target", QString::fromUtf8(request->target)}});
            m_handedOver = true;
            m_gateway.downloadResponder()->handle(m_socket, *request);
            return;
        }
        m_socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        m_socket->disconnectFromHost();
        return;
    }
    // The Upgrade value is compared without regard to case. Any other request to /connect gets the
    // probe answer.
    if (headerValue(head, "Upgrade").toLower() == "websocket") {
        acceptWebSocket(head);
    } else {
        answerProbe(head);
    }
}

// A probe entry for the local address replaces the default probe object as a whole; nothing is
// merged. delay_ms defers the answer through a timer owned by this connection, and the answer
// checks the socket again when it runs.
void GatewayConnection::answerProbe(const QByteArray&) {
    const QString address = m_socket->localAddress().toString();
    QJsonObject probe = m_gateway.config().probe;
    const QJsonObject byAddress = probe.value("by_address").toObject();
    if (byAddress.contains(address)) {
        probe = byAddress.value(address).toObject();
    }
    auto answer = [this, probe] {
        if (!m_socket) {
            return;
        }
        const int status = probe.value("status").toInt(200);
        const QString location = probe.value("location").toString();
        // Only 302 and 404 get their own reason phrase. Every other status reads OK; for example,
        // 500 is sent as "HTTP/1.1 500 OK".
        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) +
                          (status == 302   ? " Found"
                           : status == 404 ? " Not Found"
                                           : " OK") +
                          "\r\n";
        if (!location.isEmpty()) {
            head += "Location: " + location.toUtf8() + "\r\n";
        }
        m_probeStream = ProbeStream{};
        m_probeStream.headerLines = probe.value("header_lines").toInteger();
        m_probeStream.bodyBytes = probe.value("body_bytes").toInteger();
        // With "length": false no Content-Length is sent, so the body ends only when the
        // connection closes.
        const bool announced = probe.value("length").toBool(true);
        m_probeStream.headEnd =
            (announced ? "Content-Length: " + QByteArray::number(m_probeStream.bodyBytes) + "\r\n" : QByteArray()) +
            "Connection: close\r\n\r\n";
        record("probe_answer", {{"status", status},
                                {"location", location},
                                {"header_lines", m_probeStream.headerLines},
                                {"body_bytes", m_probeStream.bodyBytes}});
        // written counts the status line now, and pumpProbe adds the rest. UniqueConnection keeps
        // a second probe answer on this connection from connecting the pump twice.
        m_probeStream.active = true;
        m_socket->write(head);
        m_probeStream.written = head.size();
        connect(m_socket, &QSslSocket::encryptedBytesWritten, this, &GatewayConnection::pumpProbe,
                Qt::UniqueConnection);
        pumpProbe();
    };
    const int delay = probe.value("delay_ms").toInt(0);
    if (delay > 0) {
        QTimer::singleShot(delay, this, answer);
    } else {
        answer();
    }
}

// The rest of a probe answer, written as the socket drains: header lines, the head's end, then the body. Pieces are
// small and made from one line and one block, so that the gateway itself holds and churns little memory.
void GatewayConnection::pumpProbe() {
    // The loop keeps less than 4 chunks (256 KiB) queued across the plain and encrypted buffers,
    // and each encryptedBytesWritten comes back here. A pad line is 49 bytes, so one write holds
    // up to 65536 / 49 = 1337 lines. For example, 3000 header lines go out as 1337, 1337 and 326.
    constexpr qint64 chunk = 64 * 1024;
    static const QByteArray line = "X-Pad: " + QByteArray(40, 'p') + "\r\n";
    static const QByteArray block(chunk, 'b');
    while (m_probeStream.active && m_socket && m_socket->state() == QAbstractSocket::ConnectedState &&
           m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite() < 4 * chunk) {
        qint64 size = 0;
        if (m_probeStream.linesWritten < m_probeStream.headerLines) {
            const qint64 lines = std::min(chunk / line.size(), m_probeStream.headerLines - m_probeStream.linesWritten);
            m_probeStream.linesWritten += lines;
            size = m_socket->write(line.repeated(lines));
        } else if (!m_probeStream.headEnded) {
            m_probeStream.headEnded = true;
            size = m_socket->write(m_probeStream.headEnd);
        } else if (m_probeStream.bodyWritten < m_probeStream.bodyBytes) {
            const qint64 take = std::min(chunk, m_probeStream.bodyBytes - m_probeStream.bodyWritten);
            m_probeStream.bodyWritten += take;
            size = m_socket->write(block.constData(), take);
        } else {
            m_probeStream.active = false;
            record("probe_sent", {{"bytes", m_probeStream.written}, {"complete", true}});
            m_socket->disconnectFromHost();
            return;
        }
        // A failed write (-1) adds nothing to the byte count.
        m_probeStream.written += std::max<qint64>(size, 0);
    }
}

// A "upgrade" stall leaves the request unanswered and the connection open. Otherwise the 101
// answer carries an accept value computed from the client's key. The configured steps, or the
// default conversation, become the bottom of the script stack. The final readFrames handles frames
// that were already buffered behind the head.
void GatewayConnection::acceptWebSocket(const QByteArray& head) {
    if (m_gateway.config().stall == "upgrade") {
        record("stall", {{"what", "upgrade"}});
        return;
    }
    const QByteArray key = headerValue(head, "Sec-WebSocket-Key");
    m_socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " +
                    acceptKey(key) + "\r\n\r\n");
    m_webSocket = true;
    m_pongsStalled = m_gateway.config().stall == "pongs";
    record("upgrade");
    QJsonArray steps = m_gateway.config().steps;
    if (steps.isEmpty()) {
        steps = TestGateway::defaultConversation(m_gateway.config());
    }
    m_stack.emplace_back(steps, 0);
    advance();
    readFrames();
}

// Runs until the reader holds no complete frame. Control frames are handled before the assembler,
// so they can arrive between the fragments of a message. During a ping flood, pongs are only
// counted, so the transcript gets no entry per pong.
void GatewayConnection::readFrames() {
    while (m_socket && !m_ended) {
        QString error;
        auto frame = m_reader.next(error);
        if (!error.isEmpty()) {
            violation("framing: " + error);
            return;
        }
        if (!frame) {
            return;
        }
        switch (frame->opcode) {
        case Frame::Ping:
            record("ping", {{"dir", "in"}, {"payload", QString::fromLatin1(frame->payload.toHex())}});
            if (!m_pongsStalled) {
                sendFrame(Frame::Pong, frame->payload);
            }
            continue;
        case Frame::Pong:
            if (m_pingFlood) {
                ++m_pongsIn;
            } else {
                record("pong", {{"dir", "in"}});
            }
            continue;
        case Frame::Close: {
            // The close code is read big-endian from the first two payload bytes. An empty payload
            // means 1005 (no status). The answer then uses 1000, since 1005 is not sent in a close
            // frame.
            const int code = frame->payload.size() >= 2 ? (static_cast<uint8_t>(frame->payload[0]) << 8) |
                                                              static_cast<uint8_t>(frame->payload[1])
                                                        : 1005;
            record("close", {{"dir", "in"}, {"code", code}, {"reason", QString::fromUtf8(frame->payload.mid(2))}});
            if (!m_closeSent) {
                sendClose(static_cast<uint16_t>(code == 1005 ? 1000 : code), {});
            }
            m_socket->disconnectFromHost();
            return;
        }
        default:
            break;
        }
        // The assembler joins fragments into whole messages. Binary messages are only recorded;
        // text messages go to the script.
        auto message = m_assembler.add(*frame, error);
        if (!error.isEmpty()) {
            violation("framing: " + error);
            return;
        }
        if (!message) {
            continue;
        }
        if (message->opcode == Frame::Binary) {
            record("frame", {{"dir", "in"}, {"binary", QString::fromLatin1(message->payload.toHex())}});
            continue;
        }
        handleMessage(message->payload);
    }
}

// Each text message must be a single JSON object followed by one line feed. The discard check
// comes before recording, so a burst's answers are counted without filling the transcript. The
// compact check serialises the object again and demands the exact bytes; a message like {"a": 1},
// with a space, fails.
void GatewayConnection::handleMessage(const QByteArray& payload) {
    if (!payload.endsWith('\n')) {
        record("frame", {{"dir", "in"}, {"raw", QString::fromUtf8(payload)}});
        violation("a message does not end with a line feed");
        return;
    }
    const QByteArray body = payload.chopped(1);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        record("frame", {{"dir", "in"}, {"raw", QString::fromUtf8(body)}});
        violation("a message is not one JSON object");
        return;
    }
    const QJsonObject message = document.object();
    if (!m_discardType.isEmpty() && message.value("type").toString() == m_discardType) {
        ++m_discarded;
        return;
    }
    record("frame", {{"dir", "in"}, {"message", masked(message)}});
    if (QJsonDocument(message).toJson(QJsonDocument::Compact) != body) {
        violation("a message is not compact JSON");
        return;
    }
    const QString type = message.value("type").toString();
    // A message of the type a handler waits for is queued for that handler. Otherwise messages
    // autoAnswer handles are answered on the spot. Everything else is queued.
    if ((m_handler && m_expectedType == type) || !autoAnswer(type, message)) {
        m_inbox.push_back(message);
    }
    // The handler is taken out before it runs, so it or the advance() after it can register the
    // next one. The loop then goes on to feed queued messages to that next handler.
    while (m_handler && !m_inbox.empty()) {
        const QJsonObject next = m_inbox.front();
        m_inbox.pop_front();
        MessageHandler handler = std::exchange(m_handler, {});
        m_expectedType.clear();
        m_waiting = false;
        handler(next);
        advance();
    }
}

// Messages the gateway answers whatever the conversation is doing; false for the others.
bool GatewayConnection::autoAnswer(const QString& type, const QJsonObject& message) {
    if (type == "unauthorize") {
        record("unauthorize");
        return true;
    }
    if (type == "ztna") {
        record("ztna_report", {{"report", message}});
        return true;
    }
    // Asking again for a known user reuses its address. The peer's allowed addresses are updated
    // before the agent is told.
    if (type == "authorize_win_terminal_user") {
        // A user keeps its address while this connection lasts; the tunnel's peer accepts traffic from it.
        const QString user = message.value("user_uuid").toString();
        auto known = m_terminalAddresses.find(user);
        const QString address =
            known != m_terminalAddresses.end() ? known->second : m_gateway.nextTerminalUserAddress();
        m_terminalAddresses[user] = address;
        if (!updateAllowedIps()) {
            violation("wg could not allow a terminal user's address");
            return true;
        }
        sendObject({{"type", "term_user_auth_state"},
                    {"user_uuid", message.value("user_uuid")},
                    {"authorized", true},
                    {"term_user_tunnel_ipv4", address}});
        return true;
    }
    if (type == "unauthorize_win_terminal_user") {
        // WireGuard is touched only when the user was known. The refusal is sent in either case.
        if (m_terminalAddresses.erase(message.value("user_uuid").toString()) != 0 && !updateAllowedIps()) {
            violation("wg could not withdraw a terminal user's address");
            return true;
        }
        sendObject(
            {{"type", "term_user_auth_state"}, {"user_uuid", message.value("user_uuid")}, {"authorized", false}});
        return true;
    }
    return false;
}

// A queued message is delivered at once, whatever expectedType says; the handler itself checks the
// type. m_waiting returns to false so advance() carries on. Otherwise the handler waits for
// handleMessage().
void GatewayConnection::awaitMessage(const QString& expectedType, MessageHandler handler) {
    m_waiting = true;
    if (!m_inbox.empty()) {
        const QJsonObject next = m_inbox.front();
        m_inbox.pop_front();
        m_waiting = false;
        handler(next);
        return;
    }
    m_expectedType = expectedType;
    m_handler = std::move(handler);
}

// Runs steps until one waits, the connection ends or a close has gone out. A branch pushes its
// steps on top, and the outer list resumes when they finish. "script_end" is recorded once, when
// the bottom list is done. The index moves on before runStep, so a pushed branch returns to the
// following step.
void GatewayConnection::advance() {
    while (!m_waiting && !m_ended && m_webSocket && !m_closeSent) {
        if (m_stack.empty()) {
            return;
        }
        auto& [steps, index] = m_stack.back();
        if (index >= steps.size()) {
            m_stack.pop_back();
            if (m_stack.empty()) {
                record("script_end");
            }
            continue;
        }
        const QJsonObject step = steps.at(index++).toObject();
        runStep(step);
    }
}

// Each key maps to an expected typeName() result, or "any". The first mismatch raises a violation
// and returns false. For example, {"token": "string"} against a numeric token reports "is number,
// expected string".
bool GatewayConnection::checkKeys(const QJsonObject& keys, const QJsonObject& message) {
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        const QString wanted = it.value().toString();
        const QString actual = typeName(message.value(it.key()));
        if (wanted != "any" && wanted != actual) {
            violation(QString("\"%1\" of \"%2\" is %3, expected %4")
                          .arg(it.key(), message.value("type").toString(), actual, wanted));
            return false;
        }
    }
    return true;
}

// Clears the script and any waiting handler, so nothing more of the conversation runs. A WebSocket
// gets close code 1008 with the text's first 100 characters as the reason.
void GatewayConnection::violation(const QString& text) {
    record("violation", {{"text", text}});
    m_stack.clear();
    m_handler = {};
    m_waiting = false;
    if (m_socket && m_webSocket && !m_closeSent) {
        sendClose(1008, text.left(100).toUtf8());
    }
}

// The first key found in this order chooses the step. An "expect" step checks the type, then the
// key types, then exact equality of each listed value.
void GatewayConnection::runStep(const QJsonObject& step) {
    if (step.contains("expect")) {
        const QString type = step.value("expect").toString();
        awaitMessage(type, [this, step, type](const QJsonObject& message) {
            if (message.value("type").toString() != type) {
                violation(QString("expected \"%1\", got \"%2\"").arg(type, message.value("type").toString()));
                return;
            }
            if (!checkKeys(step.value("keys").toObject(), message)) {
                return;
            }
            const QJsonObject values = step.value("values").toObject();
            for (auto it = values.begin(); it != values.end(); ++it) {
                if (message.value(it.key()) != it.value()) {
                    violation(QString("\"%1\" of \"%2\" has another value").arg(it.key(), type));
                    return;
                }
            }
        });
    } else if (step.contains("branch")) {
        // An unlisted type falls back to "*". With neither present the result is a violation. The
        // chosen branch's steps are pushed for advance() to run next.
        const QJsonObject branches = step.value("branch").toObject();
        awaitMessage(QString(), [this, branches](const QJsonObject& message) {
            const QString type = message.value("type").toString();
            const QJsonObject branch =
                branches.contains(type) ? branches.value(type).toObject() : branches.value("*").toObject();
            if (branch.isEmpty()) {
                violation(QString("no branch for \"%1\"").arg(type));
                return;
            }
            record("branch", {{"type", type}});
            if (checkKeys(branch.value("keys").toObject(), message)) {
                m_stack.emplace_back(branch.value("steps").toArray(), 0);
            }
        });
    } else if (step.contains("send")) {
        sendObject(step.value("send").toObject());
    } else if (step.contains("send_raw")) {
        sendText(step.value("send_raw").toString().toUtf8());
    } else if (step.contains("send_large")) {
        sendLarge(step.value("send_large").toObject());
    } else if (step.contains("send_repeated")) {
        sendRepeated(step.value("send_repeated").toObject());
    } else if (step.contains("stop_reading")) {
        stopReading(step.value("stop_reading").toObject());
    } else if (step.contains("send_burst")) {
        sendBurst(step.value("send_burst").toObject());
    } else if (step.contains("ping_flood")) {
        pingFlood(step.value("ping_flood").toObject());
    } else if (step.contains("send_binary")) {
        sendFrame(Frame::Binary, step.value("send_binary").toString().toUtf8());
    } else if (step.contains("send_two")) {
        // All the objects go into one text frame, each ending in its own line feed.
        QByteArray text;
        for (const auto& object : step.value("send_two").toArray()) {
            text += QJsonDocument(object.toObject()).toJson(QJsonDocument::Compact) + "\n";
        }
        sendText(text);
    } else if (step.contains("delay_ms")) {
        // m_waiting holds advance() back until the timer fires.
        m_waiting = true;
        QTimer::singleShot(step.value("delay_ms").toInt(), this, [this] {
            m_waiting = false;
            advance();
        });
    } else if (step.contains("close")) {
        const QJsonObject close = step.value("close").toObject();
        sendClose(static_cast<uint16_t>(close.value("code").toInt(1000)), close.value("reason").toString().toUtf8());
    } else if (step.contains("drop")) {
        drop(step.value("drop").toString());
    } else if (step.contains("stall")) {
        // Any stall value other than "pongs" turns pong stalling back off.
        m_pongsStalled = step.value("stall").toString() == "pongs";
        record("stall", {{"what", step.value("stall").toString()}});
    } else if (step.contains("third_factor")) {
        thirdFactor(step.value("third_factor").toObject());
    } else if (step.contains("tunnel")) {
        const QJsonObject tunnel = step.value("tunnel").toObject();
        awaitMessage("tunnel_wg", [this, tunnel](const QJsonObject& message) { onTunnelRequest(tunnel, message); });
    } else {
        violation("unknown script step");
    }
}

// Sends a nonce, then waits for a response_certificate. That reply either carries a CSR, so a
// certificate is issued first, or carries the proof directly.
void GatewayConnection::thirdFactor(const QJsonObject& step) {
    m_serverNonce = randomBytes(32);
    sendObject({{"type", "required_certificate"}, {"server_nonce", QString::fromLatin1(m_serverNonce.toBase64())}});
    awaitMessage("response_certificate",
                 [this, step](const QJsonObject& message) { onCertificateResponse(step, message); });
}

// A CSR reply must have the other three fields null. The cue comes from the step, otherwise from
// the config. "empty" and "garbage" send a certificate without signing; any other cue has the CA
// sign the CSR. A fresh nonce replaces the first, so the proof must be made over the new one.
void GatewayConnection::onCertificateResponse(const QJsonObject& step, const QJsonObject& message) {
    if (message.value("type").toString() != "response_certificate") {
        violation("expected \"response_certificate\", got \"" + message.value("type").toString() + "\"");
        return;
    }
    if (!message.value("csr").isString()) {
        onProof(message);
        return;
    }
    if (!checkKeys({{"csr", "string"}, {"machine_cert", "null"}, {"client_nonce", "null"}, {"sign", "null"}},
                   message)) {
        return;
    }
    QString error;
    const QString cue = step.value("device_cert").toString(m_gateway.config().deviceCert);
    const QByteArray certificate =
        cue == "empty" ? QByteArray()
        : cue == "garbage"
            ? QByteArray("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n")
            : m_gateway.ca().signRequest(message.value("csr").toString().toLatin1(), deviceCertFromString(cue), error);
    if (!error.isEmpty()) {
        violation("certificate request refused: " + error);
        return;
    }
    record("certificate_issued", {{"cue", cue}});
    m_serverNonce = randomBytes(32);
    sendObject({{"type", "certificate_issued"},
                {"machine_cert", QString::fromLatin1(certificate)},
                {"server_nonce", QString::fromLatin1(m_serverNonce.toBase64())}});
    awaitMessage("response_certificate", [this](const QJsonObject& proof) {
        if (proof.value("type").toString() != "response_certificate") {
            violation("expected \"response_certificate\", got \"" + proof.value("type").toString() + "\"");
            return;
        }
        onProof(proof);
    });
}

// The proof needs the certificate, client nonce and signature as strings, with no CSR. Any result
// other than "verified" is a violation.
void GatewayConnection::onProof(const QJsonObject& message) {
    if (!checkKeys({{"csr", "null"}, {"machine_cert", "string"}, {"client_nonce", "string"}, {"sign", "string"}},
                   message)) {
        return;
    }
    const QString result =
        m_gateway.ca().verifyProof(message.value("machine_cert").toString().toLatin1(), m_serverNonce,
                                   QByteArray::fromBase64(message.value("client_nonce").toString().toLatin1()),
                                   QByteArray::fromBase64(message.value("sign").toString().toLatin1()));
    record("proof", {{"result", result}});
    if (result != "verified") {
        violation("third-factor proof: " + result);
    }
}

// A wrong type raises a violation here; a missing public key has already raised one inside
// checkKeys. Unless keep_address applies and an address is held, the old address is released and a
// new one taken. An empty address means none was free.
void GatewayConnection::onTunnelRequest(const QJsonObject& step, const QJsonObject& message) {
    if (message.value("type").toString() != "tunnel_wg" || !checkKeys({{"public_key", "string"}}, message)) {
        if (message.value("type").toString() != "tunnel_wg") {
            violation("expected \"tunnel_wg\", got \"" + message.value("type").toString() + "\"");
        }
        return;
    }
    // {"tunnel": {"keep_address": true}}: a device asking again keeps its address, so that the order is the
    // same as before, and its new key replaces the old one at the peer.
    const bool keepAddress = step.value("keep_address").toBool() && !m_tunnelAddress.isEmpty();
    if (!keepAddress) {
        m_gateway.releaseTunnelAddress(m_tunnelAddress);
        m_tunnelAddress = m_gateway.nextTunnelAddress();
    }
    if (m_tunnelAddress.isEmpty()) {
        violation("no free tunnel address");
        return;
    }
    const QString address = m_tunnelAddress;
    const QString peerKey = message.value("public_key").toString();
    QString serverKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    // Without a WireGuard peer, no peer is added, but the tunnel order is still sent.
    if (WireguardPeer* wireguard = m_gateway.wireguard()) {
        serverKey = wireguard->publicKey();
        // When the address is kept but the key changes, the old key's peer is removed before the
        // new one claims the address.
        if (keepAddress && !m_peerKey.isEmpty() && m_peerKey != peerKey) {
            wireguard->removePeer(m_peerKey);
            record("peer_removed", {{"public_key", m_peerKey}});
            m_peerKey.clear();
        }
        if (!wireguard->addPeer(peerKey, address + "/32")) {
            violation("wg could not add the peer");
            return;
        }
        m_peerKey = peerKey;
        m_peerAddress = address + "/32";
        record("peer_added", {{"public_key", peerKey}, {"allowed_ip", address + "/32"}});
        // addPeer allowed only the agent's /32, so the terminal users' addresses are applied
        // again.
        if (!m_terminalAddresses.empty() && !updateAllowedIps()) {
            violation("wg could not allow the terminal users' addresses");
            return;
        }
    }
    // A configured address text replaces the computed one, which is the address followed by "/"
    // and the configured prefix.
    const QJsonObject order{
        {"type", "tunnel_wg"},
        {"client_tunnel_ipv4", m_gateway.config().tunnelAddressText.isEmpty()
                                   ? address + "/" + QString::number(m_gateway.config().tunnelPrefix)
                                   : m_gateway.config().tunnelAddressText},
        {"public_key", serverKey},
        {"server_port", WireguardPeer::port},
        {"dns_ipv4", WireguardPeer::address},
        {"dns_suffix", "tavro.test"},
        {"forward_nets",
         step.contains("forward_nets") ? step.value("forward_nets").toArray() : m_gateway.config().forwardNets}};
    sendObject(order);
    // {"tunnel": {"copies": n}}: n - 1 more copies of the order, written at once right behind it.
    const int copies = step.value("copies").toInt(1);
    // The extra copies bypass sendFrame and are recorded once as a count.
    if (copies > 1 && m_socket) {
        record("frame", {{"dir", "out"}, {"repeated", "tunnel_wg"}, {"copies", copies - 1}});
        m_socket->write(
            encodeFrame(Frame::Text, QJsonDocument(order).toJson(QJsonDocument::Compact) + "\n").repeated(copies - 1));
    }
}

// The agent's tunnel address and its terminal users' virtual addresses, as the peer's allowed addresses. Nothing
// to do before a WireGuard peer exists.
bool GatewayConnection::updateAllowedIps() {
    WireguardPeer* wireguard = m_gateway.wireguard();
    if (m_peerKey.isEmpty() || wireguard == nullptr) {
        return true;
    }
    // The whole list replaces the peer's allowed addresses: the agent's own first, then the users'
    // in map order. False only when WireGuard refuses the list.
    QStringList allowed{m_peerAddress};
    for (const auto& [user, address] : m_terminalAddresses) {
        allowed << address + "/32";
    }
    if (!wireguard->setAllowedIps(m_peerKey, allowed)) {
        return false;
    }
    record("allowed_ips", {{"public_key", m_peerKey}, {"allowed_ips", QJsonArray::fromStringList(allowed)}});
    return true;
}

// The transcript gets the masked copy; the wire gets the compact object with its line feed, the
// same form the agent is held to.
void GatewayConnection::sendObject(const QJsonObject& object) {
    record("frame", {{"dir", "out"}, {"message", masked(object)}});
    sendFrame(Frame::Text, QJsonDocument(object).toJson(QJsonDocument::Compact) + "\n");
}

void GatewayConnection::sendText(const QByteArray& text) {
    record("frame", {{"dir", "out"}, {"raw", QString::fromUtf8(text)}});
    sendFrame(Frame::Text, text);
}

// Nothing goes out after a close frame. Pongs and binary frames are recorded here; text frames are
// recorded by their callers.
void GatewayConnection::sendFrame(uint8_t opcode, const QByteArray& payload) {
    if (m_socket && !m_closeSent) {
        if (opcode == Frame::Pong) {
            record("pong", {{"dir", "out"}});
        } else if (opcode == Frame::Binary) {
            record("frame", {{"dir", "out"}, {"binary", QString::fromLatin1(payload.toHex())}});
        }
        m_socket->write(encodeFrame(opcode, payload));
    }
}

// {"send_repeated": {"message": {...}, "times": N, "interval_ms": t}}: the message N times, one every t ms, while
// the script goes on. Each is recorded by its type and number only, so that a large message repeated does not fill
// the transcript.
void GatewayConnection::sendRepeated(const QJsonObject& step) {
    // The counter is shared between copies of the lambda. The timer belongs to the connection and
    // deletes itself once all are sent or the connection ends. The first message goes out after
    // one interval, and an interval of 0 sends one per event-loop pass.
    const QJsonObject message = step.value("message").toObject();
    const QByteArray text = QJsonDocument(message).toJson(QJsonDocument::Compact) + "\n";
    const int times = step.value("times").toInt(1);
    auto* timer = new QTimer(this);
    timer->setInterval(step.value("interval_ms").toInt(0));
    auto sent = std::make_shared<int>(0);
    connect(timer, &QTimer::timeout, this, [this, timer, text, times, sent, type = message.value("type")] {
        if (!m_socket || m_closeSent || m_ended || *sent >= times) {
            timer->deleteLater();
            return;
        }
        ++*sent;
        record("frame", {{"dir", "out"}, {"repeated", type}, {"number", *sent}, {"bytes", text.size()}});
        m_socket->write(encodeFrame(Frame::Text, text));
    });
    timer->start();
}

// {"stop_reading": {"pong_ms": t}}: from now on nothing the agent sends is read (the socket takes no more than a
// few KB off the kernel), and an unsolicited pong every t ms keeps the agent's ping supervision content.
void GatewayConnection::stopReading(const QJsonObject& step) {
    // A 4 KiB read buffer stops draining the kernel, so the agent's writes back up. onReadyRead
    // ignores data from now on. The timed pongs bypass sendFrame and are not recorded.
    m_notReading = true;
    m_socket->setReadBufferSize(4096);
    record("stop_reading");
    const int pongMs = step.value("pong_ms").toInt(0);
    if (pongMs > 0) {
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this, timer] {
            if (!m_socket || m_closeSent || m_ended) {
                timer->deleteLater();
                return;
            }
            m_socket->write(encodeFrame(Frame::Pong, QByteArray()));
        });
        timer->start(pongMs);
    }
}

// {"send_burst": {"message": {...}, "times": N, "discard_answers": type}}: the message N times, written at once;
// the agent's messages of the type named (its answers to them) are only counted from now on.
void GatewayConnection::sendBurst(const QJsonObject& step) {
    // The discard type is set before writing, so even the earliest answers are counted. All copies
    // go out in one write.
    const QJsonObject message = step.value("message").toObject();
    const int times = step.value("times").toInt(1);
    m_discardType = step.value("discard_answers").toString();
    const QByteArray frame = encodeFrame(Frame::Text, QJsonDocument(message).toJson(QJsonDocument::Compact) + "\n");
    record("frame", {{"dir", "out"}, {"repeated", message.value("type")}, {"copies", times}});
    if (m_socket) {
        m_socket->write(frame.repeated(times));
    }
}

// {"ping_flood": {"reading": bool}}: empty pings, as fast as this side's socket takes them, until the connection
// ends; without "reading" nothing the agent sends is read (as "stop_reading"), with it the agent's pongs are read
// and counted. The gateway itself holds little: a new batch goes out only once the last has left.
void GatewayConnection::pingFlood(const QJsonObject& step) {
    // A "stop_reading" step taken earlier still holds when "reading" is true. The 5 ms timer
    // restarts pumping when no encryptedBytesWritten signal arrives, and it deletes itself when
    // the connection ends.
    m_pingFlood = true;
    if (!step.value("reading").toBool()) {
        m_notReading = true;
        m_socket->setReadBufferSize(4096);
    }
    record("ping_flood", {{"reading", !m_notReading}});
    connect(m_socket, &QSslSocket::encryptedBytesWritten, this, &GatewayConnection::pumpPings, Qt::UniqueConnection);
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this, timer] {
        if (!m_socket || m_closeSent || m_ended) {
            timer->deleteLater();
            return;
        }
        pumpPings();
    });
    timer->start(5);
    pumpPings();
}

void GatewayConnection::pumpPings() {
    // One batch is 32768 empty pings plus one pong. It is built once and shared by every
    // connection. The loop keeps less than 4 × 64 KiB queued.
    constexpr qint64 batch = 64 * 1024;
    // An unsolicited pong with each batch keeps the agent's ping supervision content, as "stop_reading" does.
    static const QByteArray pings =
        encodeFrame(Frame::Ping, QByteArray()).repeated(batch / 2) + encodeFrame(Frame::Pong, QByteArray());
    while (m_pingFlood && m_socket && !m_closeSent && m_socket->state() == QAbstractSocket::ConnectedState &&
           m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite() < 4 * batch) {
        m_socket->write(pings);
    }
}

// {"send_large": {"bytes": N, "frames": k}}: a refusal {"type": "auth_state", "authorized": false, "message":
// "xx…"} of N bytes in k frames of equal size (the last takes the rest).
void GatewayConnection::sendLarge(const QJsonObject& step) {
    // total is at least the head plus the tail, so both fit. frames lies between 1 and total, so
    // every frame has at least one byte. m_waiting holds the script until the last byte is queued.
    // For example, 100000 bytes in 3 frames gives 33333, 33333 and 33334.
    m_large = LargeMessage{};
    m_large.head = R"({"type":"auth_state","authorized":false,"message":")";
    m_large.tail = "\"}\n";
    m_large.total = std::max<qint64>(step.value("bytes").toInteger(), m_large.head.size() + m_large.tail.size());
    m_large.frames = std::clamp<qint64>(step.value("frames").toInteger(1), 1, m_large.total);
    m_large.active = true;
    record("frame", {{"dir", "out"}, {"large", m_large.total}, {"frames", m_large.frames}});
    m_waiting = true;
    connect(m_socket, &QSslSocket::encryptedBytesWritten, this, &GatewayConnection::pumpLarge, Qt::UniqueConnection);
    pumpLarge();
}

void GatewayConnection::pumpLarge() {
    constexpr qint64 chunk = 256 * 1024;
    // A frame header is written when written reaches the current frame's end. The FIN bit goes
    // only on the last frame, and the opcode is Text for the first and Continuation after. The
    // length uses 7 bits, 126 plus 16 bits, or 127 plus 64 bits, big-endian. Payload pieces of at
    // most 256 KiB never cross a frame's end. They are filled with 'x', with the head at the
    // message's start and the tail at its end.
    const qint64 frameSize = m_large.total / m_large.frames;
    while (m_large.active && m_socket && !m_closeSent && m_socket->state() == QAbstractSocket::ConnectedState &&
           m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite() < 4 * chunk) {
        const qint64 at = m_large.written;
        QByteArray piece;
        if (at == m_large.frameEnd) {
            // The next frame's header; its payload follows in pieces.
            const bool last = m_large.frameIndex + 1 == m_large.frames;
            const qint64 size = last ? m_large.total - at : frameSize;
            piece.append(static_cast<char>((last ? 0x80 : 0x00) | (at == 0 ? Frame::Text : Frame::Continuation)));
            const int lengthBytes = size < 126 ? 0 : size <= 0xFFFF ? 2 : 8;
            piece.append(static_cast<char>(lengthBytes == 0 ? size : lengthBytes == 2 ? 126 : 127));
            for (int shift = (lengthBytes - 1) * 8; shift >= 0; shift -= 8) {
                piece.append(static_cast<char>((static_cast<uint64_t>(size) >> shift) & 0xFF));
            }
            m_large.frameEnd = at + size;
            ++m_large.frameIndex;
        }
        const qint64 take = std::min(chunk, m_large.frameEnd - at);
        QByteArray payload(take, 'x');
        for (qint64 i = 0; i < take; ++i) {
            const qint64 o = at + i;
            if (o < m_large.head.size()) {
                payload[i] = m_large.head[o];
            } else if (o >= m_large.total - m_large.tail.size()) {
                payload[i] = m_large.tail[o - (m_large.total - m_large.tail.size())];
            }
        }
        m_large.written += take;
        m_socket->write(piece + payload);
        if (m_large.written == m_large.total) {
            m_large.active = false;
            record("large_sent");
            m_waiting = false;
            // advance() runs on a later event-loop pass, outside this pump and the signal that
            // called it.
            QTimer::singleShot(0, this, [this] { advance(); });
        }
    }
}

// Only the first close is sent, and every later frame is suppressed. The 5 s timer ends the
// connection if the agent never does.
void GatewayConnection::sendClose(uint16_t code, const QByteArray& reason) {
    if (!m_socket || m_closeSent) {
        return;
    }
    record("close", {{"dir", "out"}, {"code", code}, {"reason", QString::fromUtf8(reason)}});
    m_socket->write(encodeFrame(Frame::Close, closePayload(code, reason)));
    m_closeSent = true;
    // The agent answers the close and ends the connection; a silent one is dropped after a while.
    QTimer::singleShot(5000, this, [this] {
        if (m_socket) {
            m_socket->disconnectFromHost();
        }
    });
}

void GatewayConnection::drop(const QString& how) {
    record("drop", {{"how", how}});
    m_stack.clear();
    // SO_LINGER on with a zero timeout makes closing the socket send a reset instead of a FIN. The
    // script was cleared first, so no further steps run.
    if (how == "rst") {
        const linger option{1, 0};
        ::setsockopt(static_cast<int>(m_socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &option, sizeof(option));
        m_socket->abort();
    } else {
        // A TLS close and FIN, without the WebSocket's closing handshake.
        m_socket->disconnectFromHost();
    }
}

} // namespace testgateway
