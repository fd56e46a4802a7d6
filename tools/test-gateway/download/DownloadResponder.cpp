/*
 * Builds an HTTP response from a file under the root folder and sends it, shaped by the current
 * style. handle records the head, and responseFor turns it into a list of byte pieces. sendPieces
 * writes the first piece at once and each further piece on a 20 ms timer, closing the connection
 * after the last. An empty list means no answer at all.
 */
#include "DownloadResponder.h"

#include <QFile>
#include <QPointer>
#include <QSslSocket>
#include <QTimer>

namespace testgateway {

namespace {

// Time between the pieces of a split response, so that the client reads them separately.
constexpr int pieceGapMs = 20;

// Builds the status line: status(404, "Not Found") gives "HTTP/1.1 404 Not Found\r\n".
QByteArray status(int code, const char* text) {
    return "HTTP/1.1 " + QByteArray::number(code) + ' ' + text + "\r\n";
}

} // namespace

DownloadResponder::DownloadResponder(QString rootDir, QObject* parent)
    : QObject(parent), m_rootDir(std::move(rootDir)) {}

void DownloadResponder::handle(QSslSocket* socket, const RequestHead& head) {
    m_requests.append(head);
    QList<QByteArray> pieces;
    responseFor(head, pieces);
    sendPieces(socket, std::move(pieces));
}

void DownloadResponder::responseFor(const RequestHead& head, QList<QByteArray>& pieces) const {
    const QString target = QString::fromLatin1(head.target);
    QByteArray body;
    bool found = false;
    // Only GET targets that start with "/" and contain no ".." are looked up. Any other request,
    // or a file that cannot be opened, gets the 404.
    if (head.method == "GET" && target.startsWith(QLatin1Char('/')) && !target.contains(QLatin1String(".."))) {
        QFile file(m_rootDir + target);
        if (file.open(QIODevice::ReadOnly)) {
            body = file.readAll();
            found = true;
        }
    }
    if (!found) {
        // The body "Not found" is the nine bytes that Content-Length announces.
        pieces << status(404, "Not Found") + "Content-Length: 9\r\nConnection: close\r\n\r\nNot found";
        return;
    }
    // Checked before the suffix, so in Silent mode even suffix targets get no answer, while a
    // missing file still gets its 404.
    if (m_style == Style::Silent) {
        return;
    }
    const Style style = !m_normalSuffix.isEmpty() && target.endsWith(m_normalSuffix) ? Style::Normal : m_style;
    const QByteArray length = QByteArray::number(body.size());
    const QByteArray common = "Server: tavro-test-download\r\nConnection: close\r\n";
    switch (style) {
    case Style::Normal: {
        // HTTP field names ignore letter case, so the client must still find this mixed-case one.
        const QByteArray head200 = status(200, "OK") + common + "content-LENGTH: " + length + "\r\n\r\n";
        // Split the blank line itself between two pieces, and the body in three.
        const qsizetype split = head200.size() - 2;
        // With split = size - 2, the last piece is only the final "\r\n"; a 100-byte head becomes
        // pieces of 49, 49 and 2 bytes.
        pieces << head200.left(split / 2) << head200.mid(split / 2, split - split / 2) << head200.mid(split);
        const qsizetype third = body.size() / 3;
        // A 10-byte body gives third = 3 and pieces of 3, 3 and 4 bytes.
        pieces << body.left(third) << body.mid(third, third) << body.mid(2 * third);
        break;
    }
    case Style::Chunked: {
        // One chunk with a hexadecimal size, then the terminating zero chunk; a 300-byte body gets
        // the size line "12c".
        QByteArray chunked = QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n0\r\n\r\n";
        pieces << status(200, "OK") + common + "Transfer-Encoding: chunked\r\n\r\n" + chunked;
        break;
    }
    case Style::NoLength:
        pieces << status(200, "OK") + common + "\r\n" + body;
        break;
    case Style::ZeroLength:
        pieces << status(200, "OK") + common + "Content-Length: 0\r\n\r\n" + body;
        break;
    case Style::HugeLength:
        pieces << status(200, "OK") + common + "Content-Length: 2147483648\r\n\r\n" + body;
        break;
    case Style::Short:
        // Announces 100 bytes more than are sent: a 500-byte body is labelled 600.
        pieces << status(200, "OK") + common + "Content-Length: " + QByteArray::number(body.size() + 100) + "\r\n\r\n" +
                      body;
        break;
    case Style::Long:
        pieces << status(200, "OK") + common + "Content-Length: " + QByteArray::number(body.size() - 10) + "\r\n\r\n" +
                      body;
        break;
    case Style::HugeHeaders: {
        QByteArray filler;
        // Each filler line is 112 bytes, so the loop stops after 595 lines, 66640 bytes.
        while (filler.size() < 65 * 1024) {
            filler += "X-Filler: " + QByteArray(100, 'x') + "\r\n";
        }
        pieces << status(200, "OK") + common + filler + "Content-Length: " + length + "\r\n\r\n" + body;
        break;
    }
    case Style::Silent:
        break;
    }
}

void DownloadResponder::sendPieces(QSslSocket* socket, QList<QByteArray> pieces) {
    if (pieces.isEmpty()) {
        return; // silent: the client gives up on its own
    }
    // The socket can be deleted between pieces, since it is freed on disconnect; the QPointer
    // turns that into a null check.
    QPointer<QSslSocket> guarded(socket);
    socket->write(pieces.takeFirst());
    if (pieces.isEmpty()) {
        socket->disconnectFromHost();
        return;
    }
    // The timer uses this as its context, so pending pieces are dropped if the responder is
    // destroyed first.
    QTimer::singleShot(pieceGapMs, this, [this, guarded, rest = std::move(pieces)]() mutable {
        if (guarded) {
            sendPieces(guarded, std::move(rest));
        }
    });
}

} // namespace testgateway
