#include "ServiceFixture.h"

#include "CustomConfig/ConfigStorage.h"
#include "Recorder.h"
#include "ServiceCore/TavroService.h"
#include "WaitFor.h"
#include "platform/Registry.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSettings>
#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace servicecore_test {

Client::Client() : m_socket(std::make_unique<TLocalSocket>()) {
    QObject::connect(m_socket.get(), &TLocalSocket::newMessage,
                     [this](const QJsonObject& message) { m_messages.push_back(message); });
    QObject::connect(m_socket.get(), &TLocalSocket::disconnected, [this] { m_disconnected = true; });
    m_socket->connectToServer(TLocalSocket::getPlatformSpecificServerName(), QIODevice::ReadWrite);
    m_connected = m_socket->waitForConnected(10000);
}

void Client::send(const QJsonObject& message) {
    m_socket->sendMessage(message);
}

void Client::sendRaw(const QByteArray& bytes) {
    // Through a plain write on the descriptor, so that no framing is added. The descriptor is non-blocking and
    // the service reads in this very thread: a full buffer is drained by running the event loop.
    qsizetype done = 0;
    QDeadlineTimer deadline(10000);
    while (done < bytes.size() && !deadline.hasExpired()) {
        const auto n = ::send(static_cast<int>(m_socket->socketDescriptor()), bytes.constData() + done,
                              static_cast<size_t>(bytes.size() - done), MSG_NOSIGNAL);
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno == EAGAIN) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        } else {
            return;
        }
    }
}

QJsonObject Client::take(int type, int timeoutMs) {
    QJsonObject found;
    tavro::test::waitFor(
        [&] {
            for (size_t i = 0; i < m_messages.size(); ++i) {
                if (m_messages[i].value("message_type").toInt() == type &&
                    std::find(m_taken.begin(), m_taken.end(), i) == m_taken.end()) {
                    m_taken.push_back(i);
                    found = m_messages[i];
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

int Client::count(int type) const {
    return static_cast<int>(std::count_if(m_messages.begin(), m_messages.end(), [type](const QJsonObject& m) {
        return m.value("message_type").toInt() == type;
    }));
}

bool Client::waitForCount(int type, int count, int timeoutMs) {
    return tavro::test::waitFor([&] { return this->count(type) >= count; }, timeoutMs);
}

void ServiceFixture::SetUp() {
    StateDirFixture::SetUp();
    ASSERT_TRUE(m_runtime.isValid());
    m_oldRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
    QCoreApplication::setOrganizationName(QStringLiteral("Tavro"));
    QCoreApplication::setApplicationName(QStringLiteral("Agent"));
    tavro::test::Recorder::instance().clear();
}

void ServiceFixture::TearDown() {
    m_service.reset();
    qputenv("XDG_RUNTIME_DIR", m_oldRuntime);
    StateDirFixture::TearDown();
}

void ServiceFixture::startService() {
    m_service = std::make_unique<TavroService>();
    m_service->start();
}

void ServiceFixture::storeConfig(const QByteArray& json) {
    CustomConfig::ConfigStorage storage(TAVRO_PRODUCT_VERSION);
    storage.store("customConfig", QString::fromUtf8(json));
}

void ServiceFixture::setMachineValue(const QString& name, const QVariant& value) {
    auto settings = platform::openSettings(QSettings::SystemScope, QStringLiteral("Tavro"), QStringLiteral("Agent"));
    settings->setValue(name, value);
    settings->sync();
}

} // namespace servicecore_test
