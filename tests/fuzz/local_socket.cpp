// Raw bytes from a local client through the line framing into the service's dispatch of client requests, in
// pieces the input chooses (several lines in one read, lines split across reads, a line past the length limit),
// from a root peer or a plain one. Besides the sanitizers: every reply is one JSON object on one line; a plain
// peer never reaches an administrator's request: none of the configuration's signals comes, every certificate
// store request (37, 39, 41) is answered with the refusal, and the store's state and files stay as they were.
#include "3fa/CertificateStorage.h"
#include "3fa/ThirdFactor.h"
#include "FuzzInput.h"
#include "Ipc/MessageKeys.h"
#include "Ipc/MessageType.h"
#include "Ipc/TLocalSocket.h"
#include "ServiceCore/ClientConnection.h"
#include "platform/LogLine.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QLocalSocket>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uid_t plainUid = 65534;

// Requests of a root peer write files where the request says (a certificate request's output path): the whole
// file system but the run's own folder is read-only for this process.
void confineWrites(const std::string& writable) {
    if (::geteuid() != 0) {
        return;
    }
    FUZZ_CHECK(::unshare(CLONE_NEWNS) == 0);
    FUZZ_CHECK(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
    FUZZ_CHECK(::mount(writable.c_str(), writable.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0);
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point == writable || point.starts_with(writable + "/") || point.starts_with("/proc") ||
            point.starts_with("/sys") || point.starts_with("/dev")) {
            continue;
        }
        // Mounts that refuse (a locked one) stay as they are; the root's own one must not.
        const int done = ::mount(nullptr, point.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
        FUZZ_CHECK(done == 0 || point != "/");
    }
}

// Pairs made with a plain effective uid look, to the service's end, like a plain user's client.
bool socketPair(bool plainPeer, int fds[2]) {
    if (plainPeer && ::geteuid() == 0) {
        FUZZ_CHECK(::seteuid(plainUid) == 0);
        const int made = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        FUZZ_CHECK(::seteuid(0) == 0);
        return made == 0;
    }
    return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
}

void settle(int serviceEnd) {
    for (int round = 0; round < 64; ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        int pending = 0;
        if (::ioctl(serviceEnd, FIONREAD, &pending) != 0 || pending == 0) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            return;
        }
    }
}

// The certificate store as it stands: its state and every file of its folders.
std::pair<int, std::map<std::string, std::string>> storeSnapshot() {
    std::map<std::string, std::string> files;
    std::error_code error;
    const auto folder = third_factor_internal::storage::agentDirectory();
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file(error)) {
            std::ifstream in(it->path(), std::ios::binary);
            files[it->path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return {static_cast<int>(third_factor::getState()), files};
}

// A plain peer's certificate store request is answered with the refusal alone.
void checkRefusal(const QJsonObject& reply) {
    const int type = reply.value(MessageKeys::type).toInt();
    if (type == static_cast<int>(MessageType::Reset3faToAutoResponse) ||
        type == static_cast<int>(MessageType::Get3faCsrResponse) ||
        type == static_cast<int>(MessageType::Set3faCertResponse)) {
        FUZZ_CHECK(!reply.value(MessageKeys::status).toBool(true) &&
                   reply.value(MessageKeys::message).toString() == u"Client must run as administrator group");
    }
}

// Reads what the service sent; each complete line must be a JSON object.
void takeReplies(int clientEnd, std::string& partial, bool plainPeer) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::recv(clientEnd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got <= 0) {
            break;
        }
        partial.append(buffer, static_cast<std::size_t>(got));
    }
    std::size_t end = 0;
    while ((end = partial.find('\n')) != std::string::npos) {
        QJsonParseError error{};
        const QJsonDocument reply = QJsonDocument::fromJson(QByteArray::fromStdString(partial.substr(0, end)), &error);
        FUZZ_CHECK(error.error == QJsonParseError::NoError && reply.isObject());
        if (plainPeer) {
            checkRefusal(reply.object());
        }
        partial.erase(0, end + 1);
    }
}

void sendAll(int clientEnd, int serviceEnd, std::string_view bytes, std::string& replies, bool plainPeer) {
    while (!bytes.empty()) {
        const ssize_t sent =
            ::send(clientEnd, bytes.data(), std::min<std::size_t>(bytes.size(), 65536), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno != EAGAIN) {
            return; // the service dropped the connection
        }
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        settle(serviceEnd);
        takeReplies(clientEnd, replies, plainPeer);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    platform::setLogLineSink([](std::string_view, platform::LogSeverity, std::string_view) {});
    if (qEnvironmentVariableIsEmpty("TAVRO_STATE_DIR")) {
        char folder[] = "/tmp/fuzz-socket-XXXXXX";
        FUZZ_CHECK(::mkdtemp(folder) != nullptr);
        qputenv("TAVRO_STATE_DIR", folder);
    }
    confineWrites(qgetenv("TAVRO_STATE_DIR").toStdString());
    new QCoreApplication(*argc, *argv); // lives as long as the process
    third_factor::readOrCreate("");     // the certificate store in automatic mode, as the service starts it
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const bool plainPeer = in.byte() & 1;
    int fds[2] = {-1, -1};
    FUZZ_CHECK(socketPair(plainPeer, fds));
    const int serviceEnd = fds[0], clientEnd = fds[1];
    auto* socket = new QLocalSocket;
    FUZZ_CHECK(socket->setSocketDescriptor(serviceEnd));
    std::string replies;
    const auto store = plainPeer ? storeSnapshot() : std::pair<int, std::map<std::string, std::string>>{};
    {
        auto config = std::make_shared<CustomConfig::Config>(QByteArray("{\"default_config\": true}"), false);
        ClientConnection connection(socket, config);
        const auto adminOnly = [plainPeer] { FUZZ_CHECK(!plainPeer); };
        QObject::connect(&connection, &ClientConnection::resetCustomConfig, adminOnly);
        QObject::connect(&connection, &ClientConnection::deviceVpnConfigSet, adminOnly);
        QObject::connect(&connection, &ClientConnection::deviceVpnConfigGet, adminOnly);
        QObject::connect(&connection, &ClientConnection::setCustomConfig, adminOnly);

        bool sentLongLine = false;
        while (!in.empty()) {
            const uint8_t piece = in.byte();
            if (piece == 0xff && !sentLongLine) {
                sentLongLine = true;
                sendAll(clientEnd, serviceEnd, std::string(TLocalSocket::maxLineLength + 1, 'x'), replies, plainPeer);
            } else {
                sendAll(clientEnd, serviceEnd, in.take(piece), replies, plainPeer);
            }
        }
        ::shutdown(clientEnd, SHUT_WR);
        settle(serviceEnd);
        takeReplies(clientEnd, replies, plainPeer);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ::close(clientEnd);
    if (plainPeer) {
        FUZZ_CHECK(storeSnapshot() == store);
    }
    return 0;
}
