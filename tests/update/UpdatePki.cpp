/*
 * Builds a throw-away PKI in a temporary directory by running the openssl command line, with the
 * directory as the working folder so every file is named by its base name. The constructor makes
 * two self-signed CAs, then issues server and signer certificates from each, and stores in m_ok
 * whether the whole chain succeeded. The steps are joined by &&, so the first failure skips the
 * rest and leaves m_ok false. sign() later reads the "<name>.pem" and "<name>.key" files these
 * steps left behind.
 */
#include "UpdatePki.h"

#include <QFile>
#include <QProcess>

namespace {
// Each key is a fresh P-256 EC key made together with its request; -nodes leaves the private key
// unencrypted so later openssl calls can read it without a passphrase.
const QStringList ecKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
}

UpdatePki::UpdatePki() {
    // The CAs come first because issue() reads "<ca>.pem" and "<ca>.key"; signer-noeku gets
    // clientAuth in place of codeSigning, so it is a signer without the code-signing usage.
    m_ok = makeCa("ca", "/CN=Tavro Test Update CA") && makeCa("otherca", "/CN=Someone Else CA") &&
           issue("server", "ca", "/CN=ngfw.tavro.local", "") &&
           issue("server-san", "ca", "/CN=ngfw.tavro.local", "subjectAltName=DNS:other.tavro.test\n") &&
           issue("server-other", "otherca", "/CN=ngfw.tavro.local", "") &&
           issue("signer", "ca", "/CN=Tavro Update Signing", "extendedKeyUsage=codeSigning\n") &&
           issue("signer-other", "otherca", "/CN=Tavro Update Signing", "extendedKeyUsage=codeSigning\n") &&
           issue("signer-noeku", "ca", "/CN=Tavro Update Signing", "extendedKeyUsage=clientAuth\n");
}

bool UpdatePki::openssl(const QStringList& args) const {
    QProcess process;
    process.setWorkingDirectory(m_dir.path());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("openssl", args);
    // False when openssl cannot start, runs past 60 seconds, crashes or exits non-zero.
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool UpdatePki::makeCa(const QString& name, const QString& subject) const {
    // Self-signed, valid for two days, with critical CA:TRUE and keyCertSign so it can sign the
    // certificates issue() makes.
    return openssl(QStringList{"req", "-x509"} + ecKey +
                   QStringList{"-keyout", name + ".key", "-out", name + ".pem", "-subj", subject, "-days", "2",
                               "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                               "keyUsage=critical,keyCertSign,cRLSign"});
}

bool UpdatePki::issue(const QString& name, const QString& ca, const QString& subject, const QString& extensions) const {
    QFile ext(file(name + ".ext"));
    if (!ext.open(QIODevice::WriteOnly)) {
        return false;
    }
    // Every leaf gets CA:FALSE, followed by the caller's lines; those must end in a newline, and
    // an empty string leaves only basicConstraints.
    ext.write(("basicConstraints=CA:FALSE\n" + extensions).toUtf8());
    ext.close();
    // Two runs: a new key with its request, then the CA signs the request; -CAcreateserial makes
    // the CA's serial file in the folder on its first use.
    return openssl(QStringList{"req"} + ecKey +
                   QStringList{"-keyout", name + ".key", "-out", name + ".csr", "-subj", subject}) &&
           openssl({"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-CAcreateserial",
                    "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext"});
}

bool UpdatePki::sign(const QString& package, const QString& signer, const QString& output) const {
    // -binary keeps the package bytes exactly as they are rather than translating line endings, so
    // the signature covers the file byte for byte.
    return openssl({"cms", "-sign", "-binary", "-outform", "DER", "-in", package, "-signer", signer + ".pem", "-inkey",
                    signer + ".key", "-out", output});
}
