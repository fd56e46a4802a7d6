// tavro-3fa: drives the device-certificate store and the agent's certificate code from scripts, on the state in
// $TAVRO_STATE_DIR. "tavro-3fa help" lists the commands.
#include "3fa/ThirdFactor.h"
#include "Logger.h"
#include "X509cert/X509Certificate.h"

#include <QCoreApplication>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace {

using State = third_factor::State;

constexpr const char* usage = "usage:\n"
                              "  tavro-3fa show                 state, DN and installed certificate\n"
                              "  tavro-3fa csr [DN]             new key, certificate request on stdout\n"
                              "  tavro-3fa install FILE         install the certificate a CA issued for the key\n"
                              "  tavro-3fa tunnel-cert CERT KEY write a \"CN=TavroAgent\" certificate (1 day)\n"
                              "  tavro-3fa connect PORT CA [CERT KEY]\n"
                              "                                 TLS client authentication on 127.0.0.1:PORT with the\n"
                              "                                 store's certificate or the given files\n";

// Reads the whole file as raw bytes, with no newline translation.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream state is checked after writing, so a failed open and a failed write both throw.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// Any state other than the three named ones prints as "unknown".
const char* stateName(State state) {
    switch (state) {
    case State::Auto:
        return "auto";
    case State::Manual:
        return "manual";
    case State::Ready:
        return "ready";
    default:
        return "unknown";
    }
}

int show() {
    std::cout << "state: " << stateName(third_factor::getState()) << "\n";
    std::cout << "dn: " << third_factor::getDefaultDn() << "\n";
    const auto certificate = third_factor::getX509Cert();
    // Prints "(none usable)" when the store gives back no certificate.
    std::cout << "certificate: " << (certificate ? certificate->getDnString() : std::string("(none usable)")) << "\n";
    return 0;
}

// As the administrator's request does: manual state, a new key, the request for the store's DN, one save.
int csr(const std::string& dn) {
    // The store is moved to the manual state first. After that the DN is only replaced when one is
    // given and it differs from the stored DN.
    const std::string oldDn = third_factor::getDefaultDn();
    third_factor::setState(State::Manual, false);
    const X509Certificate key(X509Certificate::KeyType::EC);
    if (!dn.empty() && dn != oldDn) {
        third_factor::setDefaultDn(dn, false);
    }
    // The request uses the store's DN as it is after any change above, so an empty argument keeps
    // the stored DN.
    const std::string request = key.createCSRRequest(third_factor::getDefaultDn());
    third_factor::setX509Cert(key, true);
    std::cout << request;
    return 0;
}

// Needs the key that csr stored; with none, nothing is changed.
int install(const std::string& file) {
    auto certificate = third_factor::getX509Cert();
    if (!certificate) {
        throw std::runtime_error("the store holds no usable key");
    }
    // The file's text is handed to processCAResponse. Its outcome decides whether the state is
    // moved to ready and the certificate written back to the store.
    certificate->processCAResponse(readText(file), true);
    if (third_factor::getState() != State::Ready) {
        third_factor::setState(State::Ready, false);
    }
    third_factor::setX509Cert(*certificate, true);
    std::cout << "installed: " << certificate->getDnString() << "\n";
    return 0;
}

int tunnelCert(const std::string& certFile, const std::string& keyFile) {
    // A fresh EC key and its certificate for the fixed DN, made without touching the store.
    const X509Certificate certificate("CN=TavroAgent", 1, X509Certificate::KeyType::EC);
    writeText(certFile, certificate.getCertPem());
    writeText(keyFile, certificate.getPrivateKeyPem());
    std::cout << "written: " << certificate.getDnString() << "\n";
    return 0;
}

// A TLS client on loopback that presents the certificate (as DER, as the tunnel takes it) and its key, checks
// the server against the CA file, sends one request and prints the answer.
int connect(int port, const std::string& caFile, const X509Certificate& certificate) {
    using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
    using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;
    using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
    using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

    SslCtxPtr context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    const auto der = certificate.getCertDer();
    const std::string keyPem = certificate.getPrivateKeyPem();
    // The key is read back from its own PEM text through a memory BIO. A parse failure leaves key
    // null, and SSL_CTX_use_PrivateKey then rejects it below.
    BioPtr keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())), BIO_free);
    KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!context || SSL_CTX_load_verify_locations(context.get(), caFile.c_str(), nullptr) != 1 ||
        SSL_CTX_use_certificate_ASN1(context.get(), static_cast<int>(der.size()), der.data()) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1) {
        throw std::runtime_error("cannot set up the TLS client");
    }
    // With SSL_VERIFY_PEER the handshake fails unless the server's certificate chains to the CA
    // file.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    BIO* connection = BIO_new_connect(("127.0.0.1:" + std::to_string(port)).c_str());
    if (connection == nullptr || BIO_do_connect(connection) != 1) {
        BIO_free_all(connection);
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    // A receive timeout of 10 seconds means neither the handshake nor the read loop below can
    // block for ever on a silent server.
    const timeval timeout{10, 0};
    setsockopt(static_cast<int>(BIO_get_fd(connection, nullptr)), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SslPtr ssl(SSL_new(context.get()), SSL_free);
    // After this call ssl owns the connection BIO, so only the failure path above frees it by
    // hand.
    SSL_set_bio(ssl.get(), connection, connection);
    if (SSL_connect(ssl.get()) != 1) {
        ERR_print_errors_fp(stderr);
        throw std::runtime_error("TLS handshake failed");
    }
    std::cout << "handshake: " << SSL_get_version(ssl.get()) << " " << SSL_get_cipher(ssl.get()) << "\n";
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    // An HTTP/1.0 request, so the server closes the connection after its answer and the read loop
    // below ends.
    SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
    std::string answer;
    char buffer[4096];
    int n = 0;
    while ((n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0) {
        answer.append(buffer, static_cast<size_t>(n));
    }
    // With TLS 1.3 the client can finish its handshake before the server has judged the client
    // certificate, so a rejection only shows up as an empty read.
    if (answer.empty()) {
        ERR_print_errors_fp(stderr);
        throw std::runtime_error("the server refused the client certificate");
    }
    std::cout << answer;
    return 0;
}

int run(const QStringList& args) {
    // A missing first argument gives an empty command, which falls through to the usage on stderr.
    const std::string command = args.value(0).toStdString();
    // tunnel-cert and the four-argument form of connect work only from files and return before the
    // store is opened.
    if (command == "tunnel-cert" && args.size() == 3) {
        return tunnelCert(args[1].toStdString(), args[2].toStdString());
    }
    if (command == "connect" && args.size() == 5) {
        return connect(
            args[1].toInt(), args[2].toStdString(),
            X509Certificate::loadFromPemBuffers(readText(args[4].toStdString()), readText(args[3].toStdString())));
    }
    // Unknown commands print the usage before the store is read or created.
    if (command != "show" && command != "csr" && command != "install" && command != "connect") {
        std::fputs(usage, command == "help" ? stdout : stderr);
        return command == "help" ? 0 : 2;
    }
    // Every store command opens the store here, creating it when it does not exist.
    third_factor::readOrCreate("");
    if (command == "show") {
        return show();
    }
    if (command == "csr") {
        return csr(args.value(1).toStdString());
    }
    // install needs exactly one file; any other argument count falls through to the usage at the
    // end.
    if (command == "install" && args.size() == 2) {
        return install(args[1].toStdString());
    }
    if (command == "connect" && args.size() == 3) {
        const auto certificate = third_factor::getX509Cert();
        if (!certificate) {
            throw std::runtime_error("the store holds no usable certificate");
        }
        // A port that is not a number becomes 0 through toInt, and the connection then fails.
        return connect(args[1].toInt(), args[2].toStdString(), *certificate);
    }
    std::fputs(usage, stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The names are set before any store access, so the settings are read and written where the
    // agent keeps its own.
    QCoreApplication::setOrganizationName("Tavro");
    QCoreApplication::setApplicationName("Agent");
    tavro_logger::setLogToStdErr(true);
    try {
        return run(app.arguments().mid(1));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavro-3fa: %s\n", e.what());
        return 1;
    }
}
