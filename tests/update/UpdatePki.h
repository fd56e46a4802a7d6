#pragma once

#include <QString>
#include <QTemporaryDir>
#include <string>

// Throw-away keys and certificates for the update tests, made with the openssl command line: a trusted CA and
// an untrusted one, server certificates and package signers of both.
class UpdatePki {
public:
    UpdatePki();

    QString file(const QString& name) const { return m_dir.filePath(name); }
    bool ok() const { return m_ok; }

    // Signs the package with "openssl cms -sign -binary -outform DER"; the signer's files are "<signer>.pem/.key".
    bool sign(const QString& package, const QString& signer, const QString& output) const;

    // Runs openssl in the folder; true on exit code 0.
    bool openssl(const QStringList& args) const;

private:
    bool makeCa(const QString& name, const QString& subject) const;
    bool issue(const QString& name, const QString& ca, const QString& subject, const QString& extensions) const;

    QTemporaryDir m_dir;
    bool m_ok = false;
};
