// tavro-tls-gateway: the test data server of the TLS packet tunnel. It accepts one TLS connection at a time,
// takes the WebSocket upgrade, bridges binary frames to and from a TUN interface and answers pings. Knobs make it
// misbehave in the ways a real server or network can; what it saw of each connection goes into a JSON record.
#include "WebSocketFrames.h"
#include "platform/TunDevice.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace tlsgateway;

namespace {

// Set by the signal handler; the main loop checks it between polls, which wait at most 500 ms.
volatile std::sig_atomic_t g_stop = 0;

void onSignal(int) {
    g_stop = 1;
}

// Command-line settings; port 0 means no --listen was given, which parse rejects.
struct Options {
    std::string listenAddress = "0.0.0.0";
    uint16_t port = 0;
    std::string certFile;
    std::string keyFile;
    std::string clientCertFile;
    std::string tunName;
    std::string tunAddress = "10.9.0.1/24";
    std::string recordFile;
    std::string cipher;
    bool tls13Only = false;
    // A name from usage; "close:CODE" carries its close code after the colon. Any name that
    // afterUpgrade and the silent checks do not match behaves like normal.
    std::string mode = "normal";
    // Milliseconds after the upgrade during which the client's data is left unread.
    int stallMs = 0;
};

void usage() {
    std::cerr << "usage: tavro-tls-gateway --listen ADDRESS:PORT --cert PEM --key PEM --tun NAME [--tun-address A/P]\n"
                 "  [--client-cert PEM] [--record FILE] [--cipher TLS1.2-CIPHER] [--tls13-only] [--stall-ms N]\n"
                 "  [--mode normal|silent|close:CODE|empty-close|rst|big-frame|fragmented|text|oversize|non-ip]\n";
}

// Options that take text share one table, and --tls13-only takes no value. The parse fails on an
// unknown option, or on one whose value is missing because it comes last. It also fails when the
// port, certificate, key or TUN name is missing.
bool parse(int argc, char** argv, Options& options) {
    std::map<std::string, std::string*> texts = {{"--cert", &options.certFile},
                                                 {"--key", &options.keyFile},
                                                 {"--client-cert", &options.clientCertFile},
                                                 {"--tun", &options.tunName},
                                                 {"--tun-address", &options.tunAddress},
                                                 {"--record", &options.recordFile},
                                                 {"--cipher", &options.cipher},
                                                 {"--mode", &options.mode}};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--tls13-only") {
            options.tls13Only = true;
        } else if (texts.count(arg) != 0 && hasValue) {
            *texts[arg] = argv[++i];
        } else if (arg == "--stall-ms" && hasValue) {
            options.stallMs = std::stoi(argv[++i]);
        } else if (arg == "--listen" && hasValue) {
            const std::string value = argv[++i];
            const auto colon = value.rfind(':');
            if (colon == std::string::npos) {
                return false;
            }
            options.listenAddress = value.substr(0, colon);
            options.port = static_cast<uint16_t>(std::stoi(value.substr(colon + 1)));
        } else {
            return false;
        }
    }
    return options.port != 0 && !options.certFile.empty() && !options.keyFile.empty() && !options.tunName.empty();
}

// Reads the file's first PEM certificate and returns its DER bytes, or an empty vector when the
// file cannot be opened or parsed.
std::vector<unsigned char> certificateDer(const std::string& file) {
    std::vector<unsigned char> der;
    FILE* in = std::fopen(file.c_str(), "r");
    if (in == nullptr) {
        return der;
    }
    X509* certificate = PEM_read_X509(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    if (certificate != nullptr) {
        unsigned char* bytes = nullptr;
        const int length = i2d_X509(certificate, &bytes);
        if (length > 0) {
            der.assign(bytes, bytes + length);
        }
        OPENSSL_free(bytes);
        X509_free(certificate);
    }
    return der;
}

// An IPv4 UDP packet from the server's tunnel address to the client's, of the given total length.
std::vector<uint8_t> udpToClient(std::size_t total, uint16_t port) {
    // Every byte starts as 0x5a filler; total must be at least 28 so the UDP header fits.
    std::vector<uint8_t> packet(total, 0x5a);
    // IPv4 with a 20-byte header (version 4, IHL 5). Bytes 2-3 hold the total length big-endian,
    // so total 3000 gives 0x0b, 0xb8.
    packet[0] = 0x45;
    packet[1] = 0;
    packet[2] = static_cast<uint8_t>(total >> 8);
    packet[3] = static_cast<uint8_t>(total);
    packet[4] = packet[5] = packet[6] = packet[7] = 0;
    // TTL 64 and protocol 17 (UDP); the checksum field stays zero while the sum below is taken.
    packet[8] = 64;
    packet[9] = 17;
    packet[10] = packet[11] = 0;
    const uint8_t source[4] = {10, 9, 0, 1};
    const uint8_t destination[4] = {10, 9, 0, 2};
    std::memcpy(packet.data() + 12, source, 4);
    std::memcpy(packet.data() + 16, destination, 4);
    // A one's-complement sum of the ten 16-bit header words, with carries folded back in; it is
    // then inverted into bytes 10 and 11.
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) {
        sum +=
            static_cast<uint32_t>(packet[static_cast<std::size_t>(i)] << 8 | packet[static_cast<std::size_t>(i) + 1]);
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    packet[10] = static_cast<uint8_t>(~sum >> 8);
    packet[11] = static_cast<uint8_t>(~sum);
    const std::size_t udpLength = total - 20;
    // Sets UDP source port 9, the given destination port and the UDP length, which is total minus
    // the IP header: 100 bytes give 80.
    packet[20] = 0;
    packet[21] = 9;
    packet[22] = static_cast<uint8_t>(port >> 8);
    packet[23] = static_cast<uint8_t>(port);
    packet[24] = static_cast<uint8_t>(udpLength >> 8);
    packet[25] = static_cast<uint8_t>(udpLength);
    packet[26] = packet[27] = 0; // no checksum
    return packet;
}

// Selects the one protocol in wanted, given in length-prefixed wire form. When the client offers
// nothing in common, NOACK lets the handshake continue without ALPN, and the record then shows an
// empty alpn.
int alpnSelect(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
    static const unsigned char wanted[] = {4, 's', 'c', 't', 'p'};
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLength, wanted, sizeof(wanted), in, inLength) != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// Serves one client at a time from a single poll loop and bridges its WebSocket frames with the
// TUN device. Each connection gets its own JSON entry in m_records.
class Server {
public:
    explicit Server(Options options) : m_options(std::move(options)) {}

    bool setUp();
    int run();

private:
    // Per-connection state, reset to defaults whenever the client is dropped; fd -1 means no
    // client.
    struct Client {
        int fd = -1;
        SSL* ssl = nullptr;
        bool upgraded = false;
        // Bytes received before the upgrade, kept until they contain the blank line.
        std::string request;
        // Received bytes that do not yet form a complete frame.
        std::vector<uint8_t> input;
        std::vector<uint8_t> message; // fragments of the message being received
        uint8_t messageOpcode = 0;
        // Reads from the client pause until this time, which is set at the upgrade.
        std::chrono::steady_clock::time_point stallUntil;
        // Index of this connection's entry in m_records; -1 when there is none.
        int record = -1;
    };

    void accept();
    void serveClient();
    bool handshakeRequest();
    void afterUpgrade();
    void handleFrame(Frame frame);
    bool send(const std::vector<uint8_t>& bytes);
    void sendFrame(uint8_t opcode, const uint8_t* payload, std::size_t length, bool final = true) {
        send(frameBytes(opcode, payload, length, final));
    }
    void dropClient(bool reset = false);
    void forwardFromTun();
    // Requires m_client.record to be set, which accept does for every connection.
    QJsonObject& record() { return m_records[m_client.record]; }
    void writeRecord();

    Options m_options;
    SSL_CTX* m_context = nullptr;
    int m_listen = -1;
    platform::TunDevice m_tun;
    std::vector<unsigned char> m_expectedDer;
    Client m_client;
    std::vector<QJsonObject> m_records;
};

// Creates and addresses the TUN device, builds the TLS context and opens the listening socket; any
// failure ends startup with a message.
bool Server::setUp() {
    m_tun = platform::TunDevice(m_options.tunName);
    if (!m_tun.valid()) {
        std::cerr << "cannot create the TUN interface " << m_options.tunName << "\n";
        return false;
    }
    const std::string configure = "ip addr add " + m_options.tunAddress + " dev " + m_options.tunName +
                                  " && ip link set " + m_options.tunName + " mtu 1420 up";
    if (std::system(configure.c_str()) != 0) {
        std::cerr << "cannot configure " << m_options.tunName << "\n";
        return false;
    }
    if (!m_options.clientCertFile.empty()) {
        m_expectedDer = certificateDer(m_options.clientCertFile);
    }
    m_context = SSL_CTX_new(TLS_server_method());
    // Minimum and maximum are the same version, so only TLS 1.2 or only TLS 1.3 is offered.
    const int version = m_options.tls13Only ? TLS1_3_VERSION : TLS1_2_VERSION;
    SSL_CTX_set_min_proto_version(m_context, version);
    SSL_CTX_set_max_proto_version(m_context, version);
    if (SSL_CTX_use_certificate_chain_file(m_context, m_options.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_context, m_options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        std::cerr << "cannot load the server certificate\n";
        return false;
    }
    // The client's certificate is self-signed: it is compared with the expected one, not verified.
    SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    SSL_CTX_set_alpn_select_cb(m_context, &alpnSelect, nullptr);
    if (!m_options.cipher.empty() && SSL_CTX_set_cipher_list(m_context, m_options.cipher.c_str()) != 1) {
        std::cerr << "unknown cipher " << m_options.cipher << "\n";
        return false;
    }
    // SSL_read and SSL_write retry internally after non-application records instead of returning a
    // retry request.
    SSL_CTX_set_mode(m_context, SSL_MODE_AUTO_RETRY);

    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_options.port);
    ::inet_pton(AF_INET, m_options.listenAddress.c_str(), &address.sin_addr);
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(m_listen, 4) != 0) {
        std::cerr << "cannot listen on " << m_options.listenAddress << ":" << m_options.port << "\n";
        return false;
    }
    // Writes the empty record list so the file exists before the first connection; readiness is
    // then announced on stdout.
    writeRecord();
    std::cout << "listening" << std::endl;
    return true;
}

// Each pass rebuilds the poll set: the listening socket and the TUN device always, the client only
// while it is being read.
int Server::run() {
    std::vector<uint8_t> packet(65536);
    while (g_stop == 0) {
        std::vector<pollfd> fds = {{m_listen, POLLIN, 0}, {m_tun.fd(), POLLIN, 0}};
        // In silent mode an upgraded client is never read again, and forwardFromTun sends it
        // nothing.
        const bool silent = m_options.mode == "silent" && m_client.upgraded;
        const bool stalled = m_client.upgraded && std::chrono::steady_clock::now() < m_client.stallUntil;
        const bool readClient = m_client.fd >= 0 && !silent && !stalled;
        if (readClient) {
            fds.push_back({m_client.fd, POLLIN, 0});
        }
        // Bytes that OpenSSL has already decrypted do not make the socket readable. They therefore
        // make poll return at once and serveClient run.
        const bool buffered = readClient && SSL_pending(m_client.ssl) > 0;
        // While stalled, a 20 ms timeout notices the end of the stall promptly; otherwise 500 ms
        // bounds how long a stop signal waits.
        const int timeout = buffered ? 0 : (stalled ? 20 : 500);
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            return 1;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            accept();
        }
        if ((fds[1].revents & POLLIN) != 0) {
            forwardFromTun();
        }
        // fds[2] exists only when readClient is true; the fd check skips a client dropped earlier
        // in this pass.
        if (readClient && m_client.fd >= 0 && (buffered || (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0)) {
            serveClient();
        }
    }
    dropClient();
    return 0;
}

// Takes a new connection, runs the TLS handshake to completion and records what was negotiated.
void Server::accept() {
    const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    const int on = 1;
    dropClient(); // one connection at a time: the newest wins
    m_client = Client{};
    m_client.fd = fd;
    // Each packet is a record of its own: Nagle's wait would only hold back the tunnel's acknowledgements.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    m_client.ssl = SSL_new(m_context);
    SSL_set_fd(m_client.ssl, fd);
    m_records.push_back(QJsonObject{{"connected", false}});
    m_client.record = static_cast<int>(m_records.size()) - 1;
    // The socket is blocking, so a 5 s receive timeout bounds how long a stalled handshake can
    // hold the loop; it is cleared once the handshake is done.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    if (SSL_accept(m_client.ssl) != 1) {
        // Keeps OpenSSL's error text for a failed handshake before the connection is dropped.
        record()["handshake_error"] = QString::fromStdString(ERR_error_string(ERR_get_error(), nullptr));
        writeRecord();
        dropClient();
        return;
    }
    timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
    const unsigned char* alpn = nullptr;
    unsigned int alpnLength = 0;
    SSL_get0_alpn_selected(m_client.ssl, &alpn, &alpnLength);
    const char* sni = SSL_get_servername(m_client.ssl, TLSEXT_NAMETYPE_host_name);
    QJsonObject& r = record();
    r["version"] = SSL_get_version(m_client.ssl);
    r["cipher"] = SSL_get_cipher_name(m_client.ssl);
    r["alpn"] = QString::fromLatin1(reinterpret_cast<const char*>(alpn), static_cast<qsizetype>(alpnLength));
    r["sni"] = sni != nullptr ? QString::fromLatin1(sni) : QString();
    if (X509* peer = SSL_get1_peer_certificate(m_client.ssl)) {
        unsigned char* bytes = nullptr;
        const int length = i2d_X509(peer, &bytes);
        // True only for a byte-for-byte DER match. Without --client-cert the expected vector is
        // empty, so the value is then always false.
        r["certificate_match"] = length > 0 && std::vector<unsigned char>(bytes, bytes + length) == m_expectedDer;
        // Lets a caller that could not name the certificate in advance compare it afterwards.
        if (length > 0) {
            r["certificate_sha256"] =
                QString::fromLatin1(QCryptographicHash::hash(QByteArray(reinterpret_cast<const char*>(bytes), length),
                                                             QCryptographicHash::Sha256)
                                        .toHex());
        }
        OPENSSL_free(bytes);
        X509_free(peer);
    } else {
        r["certificate_match"] = false;
    }
    writeRecord();
    // The connection is dropped only when a client certificate was configured and did not match.
    if (!m_expectedDer.empty() && !r["certificate_match"].toBool()) {
        dropClient(); // not the certificate the gateway was told about
    }
}

// Reads once per call; the blocking socket is read only after poll or SSL_pending showed data.
// Before the upgrade, bytes collect in request; after it, they are parsed as frames.
void Server::serveClient() {
    uint8_t buffer[65536];
    const int n = SSL_read(m_client.ssl, buffer, sizeof(buffer));
    // End of stream or an error drops the client.
    if (n <= 0) {
        dropClient();
        return;
    }
    if (!m_client.upgraded) {
        m_client.request.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
        // The handshake starts once the blank line ending the request has arrived; a rejected
        // upgrade drops the client.
        if (m_client.request.find("\r\n\r\n") != std::string::npos && !handshakeRequest()) {
            dropClient();
        }
        return;
    }
    m_client.input.insert(m_client.input.end(), buffer, buffer + n);
    std::size_t offset = 0;
    // takeFrame advances offset past each complete frame. The loop stops at an incomplete frame,
    // or when handleFrame has dropped the client.
    while (m_client.fd >= 0) {
        auto frame = takeFrame(m_client.input, offset);
        if (!frame) {
            break;
        }
        handleFrame(std::move(*frame));
    }
    // Only the consumed prefix is erased; after a drop, input belongs to the fresh Client and is
    // left alone.
    if (m_client.fd >= 0) {
        m_client.input.erase(m_client.input.begin(), m_client.input.begin() + static_cast<std::ptrdiff_t>(offset));
    }
}

// Records the path and header fields, then answers. A request with a Sec-WebSocket-Key that offers
// the "data" subprotocol gets 101; any other gets 400.
bool Server::handshakeRequest() {
    QJsonObject& r = record();
    const std::string& request = m_client.request;
    const auto lineEnd = request.find("\r\n");
    const std::string requestLine = request.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    const auto secondSpace = requestLine.find(' ', firstSpace + 1);
    // The path is the text between the first two spaces of the request line.
    r["path"] = QString::fromStdString(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
    QJsonObject headers;
    std::string key;
    std::size_t at = lineEnd + 2;
    while (at < request.size()) {
        const auto end = request.find("\r\n", at);
        if (end == std::string::npos || end == at) {
            break;
        }
        const std::string line = request.substr(at, end - at);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            // Names are lowercased and leading spaces are removed from values; a repeated field
            // keeps its last value.
            for (auto& c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') {
                value.erase(value.begin());
            }
            headers[QString::fromStdString(name)] = QString::fromStdString(value);
            if (name == "sec-websocket-key") {
                key = value;
            }
        }
        at = end + 2;
    }
    r["headers"] = headers;
    const QString protocols = headers.value("sec-websocket-protocol").toString();
    // Both separators are tried, so "chat,data" and "chat, data" both offer data.
    const bool offersData = protocols.split(',').contains("data") || protocols.split(", ").contains("data");
    // Written before answering, so rejected requests are recorded too.
    writeRecord();
    if (key.empty() || !offersData) {
        send(std::vector<uint8_t>{'H', 'T', 'T', 'P', '/', '1', '.',  '1',  ' ',  '4',
                                  '0', '0', ' ', 'B', 'a', 'd', '\r', '\n', '\r', '\n'});
        return false;
    }
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " +
                               acceptKey(key) + "\r\nSec-WebSocket-Protocol: data\r\n\r\n";
    const auto* bytes = reinterpret_cast<const uint8_t*>(answer.data());
    // A failed send has already dropped the client.
    if (!send(std::vector<uint8_t>(bytes, bytes + answer.size()))) {
        return false;
    }
    m_client.upgraded = true;
    r["connected"] = true;
    writeRecord();
    afterUpgrade();
    return true;
}

void Server::afterUpgrade() {
    // With the default of 0, the stall ends at once.
    m_client.stallUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_options.stallMs);
    const std::string& mode = m_options.mode;
    // Sends a Close frame holding the code big-endian, followed by "bye": close:4000 gives the
    // bytes 0x0f 0xa0.
    if (mode.rfind("close:", 0) == 0) {
        const int code = std::stoi(mode.substr(6));
        std::vector<uint8_t> payload = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), 'b', 'y', 'e'};
        sendFrame(Close, payload.data(), payload.size());
    } else if (mode == "empty-close") {
        sendFrame(Close, nullptr, 0);
    } else if (mode == "rst") {
        // Ends the connection with a TCP reset and no TLS close.
        dropClient(true);
    } else if (mode == "big-frame") {
        // Sends a 9000-byte packet, far above the tunnel's 1420-byte MTU, in one frame.
        const auto packet = udpToClient(9000, 9999);
        sendFrame(Binary, packet.data(), packet.size());
    } else if (mode == "fragmented") {
        // Sends a 3000-byte packet as three 1000-byte frames: Binary, then two Continuations, with
        // only the last one final.
        const auto packet = udpToClient(3000, 9999);
        sendFrame(Binary, packet.data(), 1000, false);
        sendFrame(Continuation, packet.data() + 1000, 1000, false);
        sendFrame(Continuation, packet.data() + 2000, 1000, true);
    } else if (mode == "text") {
        // Sends a valid packet in a Text frame instead of a Binary one.
        const auto packet = udpToClient(100, 9999);
        sendFrame(Text, packet.data(), packet.size());
    } else if (mode == "oversize") {
        // Only the 20-byte header of a 65535-byte packet is copied; the rest of the 70000-byte
        // payload stays 0x45.
        const auto packet = udpToClient(65535, 9999);
        std::vector<uint8_t> payload(70000, 0x45);
        std::memcpy(payload.data(), packet.data(), 20);
        sendFrame(Binary, payload.data(), payload.size());
    } else if (mode == "non-ip") {
        // Sends 100 bytes whose first nibble is 0, which is not an IP version.
        const std::vector<uint8_t> payload(100, 0x07);
        sendFrame(Binary, payload.data(), payload.size());
    }
}

// Control frames are answered at once. Data frames are joined into messages, and only binary
// messages reach the TUN device.
void Server::handleFrame(Frame frame) {
    switch (frame.opcode) {
    case Ping:
        sendFrame(Pong, frame.payload.data(), frame.payload.size());
        return;
    case Pong:
        return;
    case Close: {
        // The status code is the first two payload bytes, big-endian. Without them, RFC 6455's
        // 1005, "no status received", is recorded.
        const int code = frame.payload.size() >= 2 ? frame.payload[0] << 8 | frame.payload[1] : 1005;
        QJsonArray codes = record()["close_codes"].toArray();
        codes.append(code);
        record()["close_codes"] = codes;
        writeRecord();
        // The reply echoes only the code, then the connection ends.
        sendFrame(Close, frame.payload.data(), std::min<std::size_t>(frame.payload.size(), 2));
        dropClient();
        return;
    }
    case Text:
    case Binary:
        // A new data frame discards any unfinished message.
        m_client.message.clear();
        m_client.messageOpcode = frame.opcode;
        [[fallthrough]];
    case Continuation:
        // RFC 6455 requires clients to mask their frames, so an unmasked frame is noted in the
        // record.
        if (!frame.masked) {
            record()["unmasked"] = true;
            writeRecord();
        }
        m_client.message.insert(m_client.message.end(), frame.payload.begin(), frame.payload.end());
        if (frame.final) {
            // Text messages are collected and then discarded.
            if (m_client.messageOpcode == Binary) {
                m_tun.write(m_client.message.data(), m_client.message.size());
            }
            m_client.message.clear();
        }
        return;
    default:
        return;
    }
}

void Server::forwardFromTun() {
    std::vector<uint8_t> packet(65536);
    // At most 64 packets per call keeps a busy TUN device from starving the other sockets. Packets
    // read in silent mode, or while no upgraded client is served, are dropped.
    for (int i = 0; i < 64; ++i) {
        const long n = m_tun.read(packet.data(), packet.size());
        if (n <= 0) {
            return;
        }
        const bool silent = m_options.mode == "silent";
        if (m_client.fd >= 0 && m_client.upgraded && !silent) {
            sendFrame(Binary, packet.data(), static_cast<std::size_t>(n));
        }
    }
}

// Writes the whole buffer with one SSL_write and treats an empty buffer as success without
// writing. On failure the client is dropped, so callers must check m_client.fd before using the
// client again.
bool Server::send(const std::vector<uint8_t>& bytes) {
    if (m_client.ssl == nullptr) {
        return false;
    }
    if (bytes.empty()) {
        return true;
    }
    if (SSL_write(m_client.ssl, bytes.data(), static_cast<int>(bytes.size())) <= 0) {
        dropClient();
        return false;
    }
    return true;
}

void Server::dropClient(bool reset) {
    if (m_client.fd < 0) {
        return;
    }
    // SO_LINGER with a zero timeout makes close send a reset instead of a normal close; the TLS
    // close notification is skipped then.
    if (reset) {
        linger hard{1, 0};
        ::setsockopt(m_client.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    } else {
        SSL_shutdown(m_client.ssl);
    }
    SSL_free(m_client.ssl);
    ::close(m_client.fd);
    // Marks the record as ended before m_client, and with it the record index, is reset.
    if (m_client.record >= 0) {
        record()["ended"] = true;
        writeRecord();
    }
    m_client = Client{};
}

// Rewrites the whole record array each time. QSaveFile writes to a temporary file and commit
// replaces the target, so a reader never sees a half-written file.
void Server::writeRecord() {
    if (m_options.recordFile.empty()) {
        return;
    }
    QJsonArray all;
    for (const auto& r : m_records) {
        all.append(r);
    }
    QSaveFile file(QString::fromStdString(m_options.recordFile));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(all).toJson(QJsonDocument::Compact));
        file.commit();
    }
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        // Bad arguments exit with 2; a failed setup exits with 1.
        usage();
        return 2;
    }
    // The handlers only set g_stop; run then drops the client and returns.
    std::signal(SIGTERM, &onSignal);
    std::signal(SIGINT, &onSignal);
    // With SIGPIPE ignored, writing to a closed socket fails with an error instead of ending the
    // process, and send then drops the client.
    std::signal(SIGPIPE, SIG_IGN);
    Server server(options);
    if (!server.setUp()) {
        return 1;
    }
    return server.run();
}
