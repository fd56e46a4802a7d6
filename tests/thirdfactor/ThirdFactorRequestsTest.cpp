/*
 * Drives the third-factor request handlers against one real store shared by the whole test
 * program. Each step checks the reply's status, text and message_type, the state afterwards, and
 * whether the store file changed, judged by its SHA-256. OpensslCa runs the openssl command line
 * in its own temporary folder to sign the CSRs the handlers produce and to make an outside key
 * pair. The tests depend on their order: the first expects the store still in Auto mode as the
 * global environment created it, and later tests start from whatever state the earlier ones left.
 */
#include "3fa/ThirdFactorRequests.h"
#include "3fa/CertificateStorage.h"
#include "3fa/ThirdFactor.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using State = third_factor::State;
namespace fs = std::filesystem;

// The store is one per process: the whole program shares one state directory, and the requests run in order.
QTemporaryDir* g_state = nullptr;

// Runs once before any test. The variable is set first so that readOrCreate, called next, works in
// the temporary folder.
class StoreEnvironment : public testing::Environment {
public:
    void SetUp() override {
        g_state = new QTemporaryDir;
        qputenv("TAVRO_STATE_DIR", g_state->path().toLocal8Bit());
        third_factor::readOrCreate("");
    }
    void TearDown() override { delete g_state; }
};
// Registered during static initialization; gtest takes ownership of the environment object.
const auto* const environment = testing::AddGlobalTestEnvironment(new StoreEnvironment);

// Hashes the whole store file so a test can tell that a refused or failed request wrote nothing.
// If the file cannot be opened, a failure is recorded and empty data is hashed.
QByteArray storeHash() {
    QFile file(QString::fromStdString(third_factor_internal::storage::dataFile().string()));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

std::string text(const QJsonObject& reply) {
    return reply.value("message").toString().toStdString();
}

// Looks up the user by name and pairs its uid and gid with this process's pid. An unknown user
// falls back to the fixed id 65534 for both.
platform::PeerCredentials peerOf(const char* user) {
    const passwd* pw = ::getpwnam(user);
    return {::getpid(), pw != nullptr ? pw->pw_uid : 65534, pw != nullptr ? pw->pw_gid : 65534};
}

// openssl as the certification authority, in a folder of its own.
class OpensslCa {
public:
    // Creates a self-signed P-256 CA valid for two days (ca.key, ca.pem) and writes client.ext,
    // the extension file that sign passes to x509 so the signed certificates are non-CA
    // client-auth certificates.
    OpensslCa() {
        run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key",
             "-out", "ca.pem", "-subj", "/CN=Throw-away CA", "-days", "2"});
        QFile ext(m_dir.filePath("client.ext"));
        EXPECT_TRUE(ext.open(QIODevice::WriteOnly));
        ext.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n");
    }
    // Waits up to 60 s. A non-zero exit code records a failure along with openssl's stderr, but
    // the test goes on and stdout is still returned.
    QByteArray run(const QStringList& args) const {
        QProcess process;
        process.setWorkingDirectory(m_dir.path());
        process.start("openssl", args);
        EXPECT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        return process.readAllStandardOutput();
    }
    // Works through the fixed files in.csr and out.pem, so each call overwrites the previous one.
    std::string sign(const std::string& csrPem, const QString& subject = {}) const {
        QFile csr(m_dir.filePath("in.csr"));
        EXPECT_TRUE(csr.open(QIODevice::WriteOnly | QIODevice::Truncate));
        csr.write(QByteArray::fromStdString(csrPem));
        csr.close();
        QStringList args{
            "x509",  "-req", "-in",      "in.csr",     "-CA",  "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2",    "-extfile", "client.ext", "-out", "out.pem"};
        // A non-empty subject makes x509 issue the certificate for that subject instead of the one
        // in the request.
        if (!subject.isEmpty()) {
            args << "-subj" << subject;
        }
        run(args);
        QFile out(m_dir.filePath("out.pem"));
        EXPECT_TRUE(out.open(QIODevice::ReadOnly));
        return out.readAll().toStdString();
    }
    QString path(const QString& name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
};

std::string readAll(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll().toStdString();
}

// Returns everything from the CSR header to the end of the message, or an empty string when the
// header is absent.
std::string csrOf(const QJsonObject& reply) {
    const std::string message = text(reply);
    const auto begin = message.find("-----BEGIN CERTIFICATE REQUEST-----");
    return begin == std::string::npos ? std::string() : message.substr(begin);
}

TEST(ThirdFactorRequests, AutoManualReadyRoundTrip) {
    ASSERT_EQ(third_factor::getState(), State::Auto);
    QByteArray hash = storeHash();

    // Already in auto mode: refused, nothing written.
    auto reply = ThirdFactorRequests::resetToAutoMode("");
    EXPECT_FALSE(reply.value("status").toBool());
    EXPECT_EQ(text(reply), "Cannot set auto, already installed");
    EXPECT_EQ(storeHash(), hash);

    // A request for a DN of several RDNs, returned in the reply.
    const std::string oldDn = third_factor::getDefaultDn();
    reply = ThirdFactorRequests::getCsr("CN=device-7,OU=Desks,O=Tavro Test", "", peerOf("root"));
    ASSERT_TRUE(reply.value("status").toBool()) << text(reply);
    EXPECT_EQ(reply.value("message_type").toInt(), 40);
    // rfind with position 0 can only match at index 0, so comparing the result with 0 checks that
    // the reply starts with this prefix.
    EXPECT_EQ(text(reply).rfind("DN has been updated:\nWas: " + oldDn +
                                    "\nBecame: CN=device-7,OU=Desks,O=Tavro Test\nNew key has been generated. CSR:\n",
                                0),
              0U)
        << text(reply);
    const std::string csr = csrOf(reply);
    EXPECT_EQ(third_factor::getState(), State::Manual);
    EXPECT_NE(storeHash(), hash);

    hash = storeHash();
    // In Manual state a second request without a DN is refused, and the store stays byte for byte
    // the same.
    reply = ThirdFactorRequests::getCsr("", "", peerOf("root"));
    EXPECT_EQ(text(reply), "Cannot set manual, already installed");
    EXPECT_EQ(storeHash(), hash);

    // The CA signs; the subject is printed last RDN first and still counts as the expected DN.
    OpensslCa ca;
    reply = ThirdFactorRequests::setCert(ca.sign(csr), "");
    EXPECT_TRUE(reply.value("status").toBool());
    EXPECT_EQ(text(reply), "Success! The certificate has been installed");
    EXPECT_EQ(reply.value("message_type").toInt(), 42);
    EXPECT_EQ(third_factor::getState(), State::Ready);

    // Back to auto and a request written to a file with the requester's rights.
    reply = ThirdFactorRequests::resetToAutoMode("CN=device-8");
    ASSERT_TRUE(reply.value("status").toBool()) << text(reply);
    EXPECT_TRUE(text(reply).ends_with("3FA mode changed to auto. New certificate has been generated."));
    QTemporaryDir out;
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The output folder is given to nobody, so the request can write there only as the requester.
    // The stat below checks that the file is owned by nobody.
    ASSERT_EQ(::chown(out.path().toLocal8Bit().constData(), nobody->pw_uid, nobody->pw_gid), 0);
    const QString csrPath = out.filePath("device.csr");
    reply = ThirdFactorRequests::getCsr("", csrPath.toStdString(), peerOf("nobody"));
    ASSERT_TRUE(reply.value("status").toBool()) << text(reply);
    EXPECT_EQ(text(reply), "New key has been generated. CSR was written to file " + csrPath.toStdString());
    struct stat info {};
    ASSERT_EQ(::stat(csrPath.toLocal8Bit().constData(), &info), 0);
    EXPECT_EQ(info.st_uid, nobody->pw_uid);
    // openssl req -verify checks the CSR's signature, and -subject prints the subject in the
    // spaced form "CN = device-8".
    const QByteArray verified = ca.run({"req", "-verify", "-noout", "-subject", "-in", csrPath});
    EXPECT_TRUE(verified.contains("CN = device-8")) << verified.toStdString();

    // A folder the requester cannot write: refused, the store file and state as they were.
    QTemporaryDir rootOnly;
    // A CA that changed the subject: installed, with the difference shown.
    reply = ThirdFactorRequests::setCert(ca.sign(readAll(csrPath), "/CN=renamed"), "");
    ASSERT_TRUE(reply.value("status").toBool()) << text(reply);
    EXPECT_EQ(text(reply), "Attention! DN on the certificate is different from the expected:\nExpected: CN=device-8\n"
                           "Actual: CN=renamed\nSuccess! The certificate has been installed");
    hash = storeHash();
    // rootOnly still belongs to the test process, so writing there as nobody is refused. The hash,
    // the state and the absence of the file show that nothing changed.
    reply = ThirdFactorRequests::getCsr("", rootOnly.filePath("x.csr").toStdString(), peerOf("nobody"));
    EXPECT_FALSE(reply.value("status").toBool());
    EXPECT_EQ(text(reply), "The file " + rootOnly.filePath("x.csr").toStdString() + " is unwritable");
    EXPECT_EQ(storeHash(), hash);
    EXPECT_EQ(third_factor::getState(), State::Ready);
    EXPECT_FALSE(QFile::exists(rootOnly.filePath("x.csr")));
}

TEST(ThirdFactorRequests, FailedSaveChangesNothingAndRemovesTheRequestFile) {
    const State state = third_factor::getState();
    const std::string dn = third_factor::getDefaultDn();
    const QByteArray hash = storeHash();
    // The store writes through "device-cert.json.tmp": a folder of that name makes the save fail.
    const auto blocker = third_factor_internal::storage::dataFile().parent_path() / "device-cert.json.tmp";
    ASSERT_TRUE(fs::create_directory(blocker));
    QTemporaryDir out;
    const QString csrPath = out.filePath("device.csr");
    // A new DN together with a file path: on success this would change the state, the default DN
    // and the store, and leave a CSR file. The asserts check that all four are as before.
    const auto reply = ThirdFactorRequests::getCsr("CN=never-stored", csrPath.toStdString(), peerOf("root"));
    fs::remove(blocker);
    EXPECT_FALSE(reply.value("status").toBool());
    EXPECT_EQ(third_factor::getState(), state);
    EXPECT_EQ(third_factor::getDefaultDn(), dn);
    EXPECT_EQ(storeHash(), hash);
    EXPECT_FALSE(QFile::exists(csrPath));
}

TEST(ThirdFactorRequests, OutsidePairAndRefusedTexts) {
    OpensslCa ca;
    ca.run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "own.key",
            "-out", "own.pem", "-subj", "/CN=outside", "-days", "2"});
    // A self-signed pair from outside goes in as certificate plus key, which leaves Ready with the
    // certificate's own DN.
    auto reply = ThirdFactorRequests::setCert(readAll(ca.path("own.pem")), readAll(ca.path("own.key")));
    EXPECT_TRUE(reply.value("status").toBool()) << text(reply);
    EXPECT_EQ(text(reply), "Success! The key and certificate have been installed");
    EXPECT_EQ(third_factor::getState(), State::Ready);
    EXPECT_EQ(third_factor::getX509Cert()->getDnString(), "CN=outside");

    const QByteArray hash = storeHash();
    // Empty certificate and key are refused, and the store hash is unchanged.
    reply = ThirdFactorRequests::setCert("", "");
    EXPECT_FALSE(reply.value("status").toBool());
    EXPECT_EQ(storeHash(), hash);
}

// The rows show that sameDn compares a DN with a subject printed last RDN first. "CN=a,O=b,C=RU"
// matches "C=RU,O=b,CN=a". Attribute names ignore case ("cn=a,o=b"), but values do not ("CN=a"
// against "CN=A"). Two RDNs in the same order do not match, and neither does an extra RDN
// ("O=x,CN=a").
TEST(ThirdFactorRequests, DnComparisonReadsRdnSequences) {
    struct Row {
        const char* dn;
        const char* printed;
        bool same;
    };
    for (const Row& row :
         {Row{"CN=a", "CN=a", true}, Row{"CN=a,O=b,C=RU", "C=RU,O=b,CN=a", true}, Row{"cn=a,o=b", "O=b,CN=a", true},
          Row{"CN=a,O=b", "CN=a,O=b", false}, Row{"CN=a", "CN=A", false}, Row{"CN=a", "O=x,CN=a", false}}) {
        EXPECT_EQ(ThirdFactorRequests::sameDn(row.dn, row.printed), row.same) << row.dn << " / " << row.printed;
    }
}

} // namespace
