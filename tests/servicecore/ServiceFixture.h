#pragma once

#include "Ipc/TLocalSocket.h"
#include "StateDirFixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

class TavroService;

namespace servicecore_test {

// One client of the service's socket, inside the test process: what it received, in order.
class Client {
public:
    Client();
    bool connected() const { return m_connected; }
    void send(const QJsonObject& message);
    // Raw bytes, for framing faults.
    void sendRaw(const QByteArray& bytes);
    // Waits until a message of the type arrived (beyond those already taken) and takes it.
    QJsonObject take(int type, int timeoutMs = 10000);
    bool waitForCount(int type, int count, int timeoutMs = 10000);
    int count(int type) const;
    std::vector<QJsonObject> all() const { return m_messages; }
    bool disconnected() const { return m_disconnected; }
    TLocalSocket& socket() { return *m_socket; }

private:
    std::unique_ptr<TLocalSocket> m_socket;
    std::vector<QJsonObject> m_messages;
    std::vector<size_t> m_taken;
    bool m_connected = false;
    bool m_disconnected = false;
};

// A state directory, the service object started on it, and the doubles' recorder cleared.
class ServiceFixture : public tavro::test::StateDirFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    void startService();
    // Stores an administrator configuration as the service would find it at start.
    void storeConfig(const QByteArray& json);
    void setMachineValue(const QString& name, const QVariant& value);

    std::unique_ptr<TavroService> m_service;

private:
    QTemporaryDir m_runtime;
    QByteArray m_oldRuntime;
};

} // namespace servicecore_test

// Readable failures: objects print as compact JSON.
inline void PrintTo(const QJsonObject& object, std::ostream* os) {
    *os << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}
