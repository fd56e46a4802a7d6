#include "OpensslCli.h"
#include "X509cert/X509Certificate.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <regex>
#include <sys/socket.h>
#include <sys/time.h>

using namespace certs_test;

namespace {

using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// "openssl s_server" on a loopback port of its own choosing, demanding a client certificate that chains to
// the given trust file, answering one connection with its status page.
class OpensslServer {
public:
    OpensslServer(const WorkDir& dir, const std::string& trustedClientFile) {
        dir.run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 "server.key", "-out", "server.pem", "-subj", "/CN=localhost", "-days", "1"});
        m_process.setWorkingDirectory(QString::fromStdString(dir.path().string()));
        m_process.start("openssl", {"s_server", "-accept", "127.0.0.1:0", "-cert", "server.pem", "-key", "server.key",
                                    "-Verify", "1", "-verify_return_error", "-CAfile",
                                    QString::fromStdString(trustedClientFile), "-www", "-naccept", "1"});
        const std::regex accept("ACCEPT 127\\.0\\.0\\.1:([0-9]+)");
        const QDeadlineTimer deadline(10000);
        std::smatch match;
        while (!deadline.hasExpired() && m_port == 0) {
            m_process.waitForReadyRead(100);
            m_output += m_process.readAllStandardOutput().toStdString();
            if (std::regex_search(m_output, match, accept)) {
                m_port = std::stoi(match[1]);
            }
        }
    }

    ~OpensslServer() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    int port() const { return m_port; }

    bool finished() { return m_process.waitForFinished(10000) && m_process.exitCode() == 0; }

private:
    QProcess m_process;
    std::string m_output;
    int m_port = 0;
};

// A TLS client on libssl that presents the agent's certificate (as DER, the way the tunnel receives it) and
// key, sends one request and returns the whole answer.
std::string fetchWithClientCertificate(int port, const X509Certificate* agent, const std::string& serverCaFile) {
    SslCtxPtr context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    EXPECT_NE(context, nullptr);
    EXPECT_EQ(SSL_CTX_load_verify_locations(context.get(), serverCaFile.c_str(), nullptr), 1);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    if (agent != nullptr) {
        const auto der = agent->getCertDer();
        EXPECT_EQ(SSL_CTX_use_certificate_ASN1(context.get(), static_cast<int>(der.size()), der.data()), 1);
        const std::string keyPem = agent->getPrivateKeyPem();
        BioPtr keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())), BIO_free);
        KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
        EXPECT_EQ(SSL_CTX_use_PrivateKey(context.get(), key.get()), 1);
        EXPECT_EQ(SSL_CTX_check_private_key(context.get()), 1);
    }
    BIO* connection = BIO_new_connect(("127.0.0.1:" + std::to_string(port)).c_str());
    if (connection == nullptr || BIO_do_connect(connection) != 1) {
        BIO_free_all(connection);
        ADD_FAILURE() << "cannot connect to port " << port;
        return {};
    }
    const timeval timeout{10, 0};
    setsockopt(static_cast<int>(BIO_get_fd(connection, nullptr)), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SslPtr ssl(SSL_new(context.get()), SSL_free);
    SSL_set_bio(ssl.get(), connection, connection);
    std::string answer;
    if (SSL_connect(ssl.get()) == 1) {
        const std::string request = "GET / HTTP/1.0\r\n\r\n";
        if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) > 0) {
            char buffer[4096];
            int n = 0;
            while ((n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0) {
                answer.append(buffer, static_cast<size_t>(n));
            }
        }
    }
    ERR_clear_error();
    return answer;
}

TEST(X509Tls, AgentCertificateCompletesClientAuthentication) {
    const WorkDir dir;
    const X509Certificate agent("CN=TavroAgent", 1, X509Certificate::KeyType::EC);
    dir.write("agent.pem", agent.getCertPem());

    // Without a client certificate the server refuses the connection: the check below is real.
    {
        OpensslServer server(dir, "agent.pem");
        ASSERT_NE(server.port(), 0);
        EXPECT_EQ(fetchWithClientCertificate(server.port(), nullptr, dir.file("server.pem").string()), "");
    }

    OpensslServer server(dir, "agent.pem");
    ASSERT_NE(server.port(), 0);
    const std::string page = fetchWithClientCertificate(server.port(), &agent, dir.file("server.pem").string());
    EXPECT_NE(page.find("Client certificate"), std::string::npos) << page;
    EXPECT_NE(page.find("Subject: CN=TavroAgent"), std::string::npos) << page;
    EXPECT_TRUE(server.finished());
}

} // namespace
