#pragma once

#include <QStringList>
#include <QTemporaryDir>
#include <filesystem>
#include <string>
#include <vector>

// The openssl command line as an independent implementation to check the agent's keys, requests,
// certificates and signatures against, and to act as a throw-away certification authority.
namespace certs_test {

struct ToolResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs "openssl" with the arguments in the given folder.
ToolResult openssl(const std::filesystem::path& dir, const QStringList& args);

// A scratch folder with small file helpers.
class WorkDir {
public:
    WorkDir();
    std::filesystem::path path() const;
    std::filesystem::path file(const std::string& name) const;
    void write(const std::string& name, const std::string& data) const;
    void write(const std::string& name, const std::vector<unsigned char>& data) const;
    std::string read(const std::string& name) const;
    // Runs openssl here; fails the current test when it exits non-zero.
    ToolResult run(const QStringList& args) const;

private:
    QTemporaryDir m_dir;
};

// A certification authority made with openssl (EC P-256, CA:TRUE) that signs requests through
// "openssl x509 -req" with the given extension lines.
class TestCa {
public:
    TestCa();
    // Signs the PEM request; extensions are config lines of section "ext" (empty: no extensions).
    std::string sign(const std::string& csrPem, const std::string& extensions, int days = 30) const;
    // Issues a certificate whose validity lies entirely in the future ("openssl ca" with explicit dates).
    std::string signNotYetValid(const std::string& csrPem) const;
    std::string certificatePem() const;

private:
    WorkDir m_dir;
};

// Extension lines of a certificate that the agent accepts as its client certificate.
inline const std::string clientExtensions = "basicConstraints=CA:FALSE\n"
                                            "keyUsage=critical,digitalSignature\n"
                                            "extendedKeyUsage=critical,clientAuth\n";

} // namespace certs_test
