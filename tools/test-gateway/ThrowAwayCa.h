#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>
#include <memory>
#include <string>

namespace testgateway {

// A certification authority made for one gateway run: the gateway's TLS certificates and the devices'
// certificates are issued here, and third-factor proofs are checked against it.
class ThrowAwayCa {
public:
    // What the gateway's certificate shows.
    enum class ServerCert {
        Valid,     // the names and addresses in the subject alternative names
        FixedName, // CN = the fixed local host name, no alternative names
        WrongName, // a name nobody asks for
        Expired,   // valid names, validity over
        Untrusted, // valid names, issued by another authority
    };

    // How a device certificate is issued from a request.
    enum class DeviceCert {
        Valid,       // the request's key and name, digitalSignature, clientAuth, CA:FALSE, valid now
        NoUsages,    // neither key usage nor extended key usage
        ServerUsage, // for servers (serverAuth), not clients
        CaTrue,      // a CA certificate
        Expired,     // validity over
        OtherKey,    // for a key the device does not have
    };

    ThrowAwayCa();
    ~ThrowAwayCa();
    ThrowAwayCa(const ThrowAwayCa&) = delete;
    ThrowAwayCa& operator=(const ThrowAwayCa&) = delete;

    // The authority's certificate, for the agent's trust store.
    QByteArray caPem() const;

    struct Issued {
        QSslCertificate certificate;
        QSslKey key;
    };
    Issued serverCertificate(ServerCert kind, const QStringList& names, const QStringList& addresses) const;

    // The certificate for the request (PEM); empty with the reason in error when the request is refused.
    QByteArray signRequest(const QByteArray& csrPem, DeviceCert kind, QString& error) const;

    // "verified", or what is wrong: the certificate must chain to this authority and its key must have signed
    // label ‖ server nonce ‖ client nonce (32 bytes).
    QString verifyProof(const QByteArray& certificatePem, const QByteArray& serverNonce, const QByteArray& clientNonce,
                        const QByteArray& signature) const;

private:
    struct Keys;
    std::unique_ptr<Keys> m_keys;
};

ThrowAwayCa::ServerCert serverCertFromString(const QString& text);
ThrowAwayCa::DeviceCert deviceCertFromString(const QString& text);

} // namespace testgateway
