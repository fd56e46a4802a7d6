#include "OpensslCli.h"

#include <QProcess>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace certs_test {

ToolResult openssl(const std::filesystem::path& dir, const QStringList& args) {
    QProcess process;
    process.setWorkingDirectory(QString::fromStdString(dir.string()));
    process.start("openssl", args);
    process.closeWriteChannel();
    ToolResult result;
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        result.err = "openssl did not finish";
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput().toStdString();
    result.err = process.readAllStandardError().toStdString();
    return result;
}

WorkDir::WorkDir() {
    EXPECT_TRUE(m_dir.isValid());
}

std::filesystem::path WorkDir::path() const {
    return m_dir.path().toStdString();
}

std::filesystem::path WorkDir::file(const std::string& name) const {
    return path() / name;
}

void WorkDir::write(const std::string& name, const std::string& data) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out << data;
    EXPECT_TRUE(out.good()) << name;
}

void WorkDir::write(const std::string& name, const std::vector<unsigned char>& data) const {
    write(name, std::string(data.begin(), data.end()));
}

std::string WorkDir::read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ToolResult WorkDir::run(const QStringList& args) const {
    ToolResult result = openssl(path(), args);
    EXPECT_EQ(result.exitCode, 0) << "openssl " << args.join(' ').toStdString() << "\n" << result.err;
    return result;
}

TestCa::TestCa() {
    m_dir.run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               "ca.key", "-out", "ca.pem", "-subj", "/CN=Throw-away Test CA", "-days", "2", "-addext",
               "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

std::string TestCa::sign(const std::string& csrPem, const std::string& extensions, int days) const {
    m_dir.write("request.csr", csrPem);
    QStringList args{"x509",
                     "-req",
                     "-in",
                     "request.csr",
                     "-CA",
                     "ca.pem",
                     "-CAkey",
                     "ca.key",
                     "-CAcreateserial",
                     "-days",
                     QString::number(days),
                     "-sha256",
                     "-out",
                     "issued.pem"};
    if (!extensions.empty()) {
        m_dir.write("ext.cnf", "[ext]\n" + extensions);
        args << "-extfile"
             << "ext.cnf"
             << "-extensions"
             << "ext";
    }
    m_dir.run(args);
    return m_dir.read("issued.pem");
}

std::string TestCa::signNotYetValid(const std::string& csrPem) const {
    m_dir.write("request.csr", csrPem);
    m_dir.write("ca.cnf", "[ca]\ndefault_ca = tca\n[tca]\ndatabase = index.txt\nnew_certs_dir = .\n"
                          "serial = serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                          "x509_extensions = ext\n[any]\ncommonName = supplied\n[ext]\n" +
                              clientExtensions);
    m_dir.write("index.txt", std::string());
    m_dir.write("serial", std::string("01\n"));
    m_dir.run({"ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key", "-in", "request.csr",
               "-out", "future.pem", "-notext", "-startdate", "20990101000000Z", "-enddate", "20991231000000Z"});
    return m_dir.read("future.pem");
}

std::string TestCa::certificatePem() const {
    return m_dir.read("ca.pem");
}

} // namespace certs_test
