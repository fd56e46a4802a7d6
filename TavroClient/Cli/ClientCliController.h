#pragma once

#include <QJsonObject>
#include <QObject>
#include <string_view>

class ClientArgs;

// Turns the parsed command line into requests to the service: on every established connection it sends the one
// request the command line selects and then at most one third-factor request. Replies are shown elsewhere
// (CliReplies). Without a command both hooks do nothing and the client runs as the tray program.
class ClientCliController : public QObject {
    Q_OBJECT

public:
    // The largest administrator configuration, certificate and key file the client reads.
    static constexpr qint64 maxJsonConfigSize = 0x100000;
    static constexpr qint64 maxCertificateFileSize = 10485760;

    explicit ClientCliController(QObject* parent = nullptr);

    // Connect hook: called each time the connection to the service is established, after the user-SID message.
    void processSocketConnected();
    // Error hook: throws "Unable to connect to the service" for the commands that cannot wait for the service.
    void onSocketError();

    // true when the command line asks the service for something.
    bool hasCommand() const;

    void sendDeviceVpnConfigRequest(const QJsonObject& deviceVpnConfig);
    void sendSetJsonConfigRequest();
    void sendResetJsonConfigRequest();
    void sendPrintJsonConfigRequest();
    void sendCollectDiagnosticsRequest();
    void sendSetLogLevelRequest();
    void sendResetLogLevelRequest();
    void sendSetLogToFileRequest();
    void handle3fa();
    void send3faSetAutoMode(std::string_view dn);
    void send3faGetCsr(std::string_view dn, std::string_view outputPath);
    void send3faSetCert(std::string_view certificate, std::string_view key);

Q_SIGNALS:
    void sendMessage(const QJsonObject& message);
    void sendMessageAndWait(const QJsonObject& message);

private:
    ClientArgs* m_args;
};
