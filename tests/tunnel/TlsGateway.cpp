/*
 * Sets up the server side of the TLS tunnel tests: a network namespace linked to the client's
 * namespace by a veth pair, a set of certificates, and a helper that runs the gateway tool inside
 * that namespace. The constructor does all the setup once and sets a ready flag, which is false if
 * any step fails. start and stop can then be called many times, each time with a different
 * certificate and set of command-line options. The tool writes its record file when it starts
 * listening and adds one entry per connection; start waits for that file, and record() reads it.
 */
#include "TlsGateway.h"

#include "NetTestSupport.h"
#include "X509cert/X509Certificate.h"

#include <QFile>
#include <QJsonDocument>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tunneltest {

namespace {

// Finds the tool under the directory named in TAVRO_BINARY_DIR, or under the current directory
// when that variable is not set.
std::string toolPath() {
    const char* binary = std::getenv("TAVRO_BINARY_DIR");
    return std::string(binary != nullptr ? binary : ".") + "/tools/tls-gateway/tavro-tls-gateway";
}

void writeText(const std::string& file, const std::string& text) {
    std::ofstream(file) << text;
}

} // namespace

TlsGateway::TlsGateway(const std::string& clientNamespace)
    : m_clientNamespace(clientNamespace), m_namespace(uniqueName("tvrs")), m_tun("tls" + uniqueName("")) {
    // The client's tunnel certificate is an EC key made by the engine's own certificate class. It
    // is written to client.pem so the server can check that the client presented it.
    X509Certificate tunnelCertificate("CN=TavroAgent", 1, X509Certificate::KeyType::EC);
    m_clientCert = tunnelCertificate.getCertPem();
    m_clientKey = tunnelCertificate.getPrivateKeyPem();
    writeText(path("client.pem"), m_clientCert);

    const std::string dir = m_dir.path().toStdString();
    // Each certificate lasts one day and uses an unencrypted P-256 key, which is enough for a
    // single test run.
    const std::string selfSigned = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 ";
    const auto leaf = [&](const std::string& name, const std::string& host) {
        return run(selfSigned + "-keyout " + dir + "/" + name + ".key -out " + dir + "/" + name +
                   ".pem -subj /CN=" + host + " -addext subjectAltName=DNS:" + host + " 2>/dev/null") == 0;
    };
    // Four certificates are made. "right" is self-signed for the expected host; "wrong" is
    // self-signed for another name; "ca" is a throwaway authority; "issued" comes from a request
    // signed by that authority. -copy_extensions copy carries the subjectAltName over into the
    // issued certificate. Because && stops at the first failure, the later commands do not run
    // after one fails.
    const bool certificates =
        leaf("right", host) && leaf("wrong", "other.tavro.test") && leaf("ca", "ThrowAwayCA") &&
        run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + dir +
            "/issued.key -subj /CN=" + host + " -addext subjectAltName=DNS:" + host +
            " 2>/dev/null | openssl x509 -req "
            "-days 1 -CA " +
            dir + "/ca.pem -CAkey " + dir + "/ca.key -CAcreateserial -copy_extensions copy -out " + dir +
            "/issued.pem 2>/dev/null") == 0;

    const std::string c = "ip -n " + m_clientNamespace + " ";
    const std::string g = "ip -n " + m_namespace + " ";
    // The namespace is created first because the veth peer is moved into it. The client side gets
    // clientUnderlay/24 on veth0, and the server side gets address/24 on veth1. Any failed command
    // leaves m_ready false.
    m_ready = certificates && run("ip netns add " + m_namespace) == 0 && run(g + "link set lo up") == 0 &&
              run(c + "link add veth0 type veth peer name veth1 netns " + m_namespace) == 0 &&
              run(c + "addr add " + clientUnderlay + "/24 dev veth0") == 0 && run(c + "link set veth0 up") == 0 &&
              run(g + "addr add " + address + "/24 dev veth1") == 0 && run(g + "link set veth1 up") == 0;
}

// Stops the server before deleting the namespace it runs in. The veth0 delete repeats cleanup that
// deleting the namespace may already have done, which is why its errors are silenced.
TlsGateway::~TlsGateway() {
    stop();
    run("ip netns del " + m_namespace + " 2>/dev/null");
    run("ip -n " + m_clientNamespace + " link del veth0 2>/dev/null");
}

bool TlsGateway::start(const std::vector<std::string>& knobs, ServerCertificate certificate) {
    stop();
    // UntrustedIssuer uses the "issued" pair, whose name is correct but whose authority the client
    // does not know.
    const char* name = certificate == ServerCertificate::RightName   ? "right"
                       : certificate == ServerCertificate::WrongName ? "wrong"
                                                                     : "issued";
    const std::string record = path("record.json");
    // Deleting the old record first means that finding the file afterwards shows that this server
    // instance is the one listening.
    std::filesystem::remove(record);
    // Options are added to the command line as they are, without quoting, so each entry may carry
    // a flag together with its value.
    std::string command = exec() + toolPath() + " --listen " + address + ":" + std::to_string(port) + " --cert " +
                          path(name) + ".pem --key " + path(name) + ".key --client-cert " + path("client.pem") +
                          " --tun " + m_tun + " --record " + record;
    for (const auto& knob : knobs) {
        command += " " + knob;
    }
    m_pid = spawn(command + " >/dev/null 2>&1");
    // The server writes its empty record once it listens.
    for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) {
        // Polls every 10 ms, up to 500 times, so the server has about 5 s to come up.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::filesystem::exists(record);
}

void TlsGateway::stop() {
    // A pid of -1 marks that no server is running, which makes calling stop twice, or calling it
    // from the destructor, harmless.
    if (m_pid > 0) {
        tunneltest::stop(m_pid);
        m_pid = -1;
    }
}

QJsonArray TlsGateway::record() const {
    QFile file(m_dir.filePath("record.json"));
    // If the file is missing or cannot be read, an empty array is returned. Invalid JSON also
    // gives an empty array, because a null document has no array.
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QJsonDocument::fromJson(file.readAll()).array();
}

} // namespace tunneltest
