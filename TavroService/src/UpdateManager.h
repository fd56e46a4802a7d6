#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSaveFile>
#include <QSslError>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "UpdateResponse.h"

class QSslSocket;

// Downloads the agent's installer package from the gateway over one TLS connection (a raw HTTP/1.1 GET whose
// response must announce its length), fetches its detached signature "<path>.p7s" the same way, checks the
// signature against the configured trust anchor and only then starts the installer. One object serves one
// download; every failure is reported through `failed` and leaves nothing started. What the server makes it (and
// the session it reports to) write is drawn from the log party whose scope was open when it was made: the gateway
// that ordered the update, or the account whose attempt met the order.
class UpdateManager : public QObject {
    Q_OBJECT

public:
    explicit UpdateManager(QObject* parent);
    ~UpdateManager() override;

    // Begins a download. Throws tavro::Exception when a download is already running.
    void start(const QUrl& url);

    // The folder the package is saved in (the system profile's local application data).
    static QString cacheDirectory();

    // Limits of what the server may send.
    static constexpr qsizetype maxHeaderBytes = UpdateResponse::maxHeadBytes;
    static constexpr qint64 maxSignatureBytes = 64 * 1024;

Q_SIGNALS:
    void completed();
    void failed(std::string reason);
    void downloadProgress(int percent);

private Q_SLOTS:
    void onEncrypted();
    void onSslErrors(const QList<QSslError>& errors);
    void onErrorOccurred(QAbstractSocket::SocketError error);
    void onDisconnected();
    void onReadyRead();

private:
    enum class Phase { Idle, Package, Signature, Done };

    struct SocketDeleter {
        void operator()(QSslSocket* socket) const;
    };

    bool openFile(const QString& fileName, QString& error);
    void startDownload(const QUrl& url);
    void stopDownload(const QString& reason);
    bool startAgentInstaller();
    void resetSocket();
    void processChunk(const QByteArray& chunk);
    void finishPackage();
    void finishSignature();
    void fail(const QString& reason);

    std::unique_ptr<QSslSocket, SocketDeleter> m_socket;
    QSaveFile m_installerFile;
    QString m_targetPath;
    // The response of the current download; none before the first one starts.
    std::optional<UpdateResponse> m_response;

    QUrl m_url;
    std::string m_party;
    Phase m_phase = Phase::Idle;
    QByteArray m_signature;
};
