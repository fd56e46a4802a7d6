#pragma once

#include "RequestHead.h"

#include <QList>
#include <QObject>
#include <QString>

class QSslSocket;

namespace testgateway {

// Serves the files of one folder to the agent's update download, one request per connection, and can answer
// in the ways a broken or hostile server would. The gateway's own listener hands it every request that is not
// for the control channel; DownloadListener is a listener of its own for tests that need no gateway.
class DownloadResponder : public QObject {
    Q_OBJECT

public:
    enum class Style {
        Normal,      // Content-Length; head and body sent in several pieces, the blank line split across two
        Chunked,     // Transfer-Encoding: chunked
        NoLength,    // no Content-Length, the body ends with the connection
        ZeroLength,  // Content-Length: 0 before the body
        HugeLength,  // Content-Length: 2147483648
        Short,       // fewer body bytes than announced
        Long,        // more body bytes than announced
        HugeHeaders, // 65 KiB of header fields before Content-Length
        Silent,      // reads the request and never answers
    };

    explicit DownloadResponder(QString rootDir, QObject* parent = nullptr);

    void setStyle(Style style) { m_style = style; }
    // Requests whose target ends in the suffix are always answered normally (a signature next to a package).
    void setNormalSuffix(QString suffix) { m_normalSuffix = std::move(suffix); }

    // Answers one request on the socket (already encrypted) and closes the connection afterwards. The socket
    // stays owned by whoever accepted it.
    void handle(QSslSocket* socket, const RequestHead& head);

    QList<RequestHead> requests() const { return m_requests; }

private:
    void responseFor(const RequestHead& head, QList<QByteArray>& pieces) const;
    void sendPieces(QSslSocket* socket, QList<QByteArray> pieces);

    QString m_rootDir;
    Style m_style = Style::Normal;
    QString m_normalSuffix;
    QList<RequestHead> m_requests;
};

} // namespace testgateway
