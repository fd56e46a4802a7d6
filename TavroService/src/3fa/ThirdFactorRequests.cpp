/*
 * Answers the administrator's certificate requests, building the new key, certificate request or
 * certificate first and only then handing one change to third_factor::apply. That change carries a
 * new state and a new DN, each possibly none, and a pointer to the key or certificate to store.
 * Every path ends in a JSON reply with the request's answer type, a text and a status. Exceptions
 * from the store or the certificate code become failing replies carrying their own text. setCert
 * chooses between completing the request left pending by getCsr and installing a certificate
 * brought from outside.
 */
#include "3fa/ThirdFactorRequests.h"

#include "3fa/ThirdFactor.h"
#include "Exception.h"
#include "Logger.h"
#include "StringHelper.h"
#include "X509cert/CertificateHelpers.h"
#include "X509cert/X509Certificate.h"
#include "platform/PeerFiles.h"
#include "platform/PeerUnlink.h"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>

TAVRO_UNIT_LOGGER(logger);

namespace {

using State = third_factor::State;

constexpr int resetResponse = 38;
constexpr int csrResponse = 40;
constexpr int certResponse = 42;
// Owner read and write, everyone else read only.
constexpr mode_t csrFileMode = 0644;

// Every answer has these three keys; the text is converted from the local 8-bit encoding, so an
// exception's text passes through as it is.
QJsonObject reply(int type, const std::string& text, bool status) {
    return QJsonObject{{"message_type", type},
                       {"message", QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()))},
                       {"status", status}};
}

QJsonObject error3faSetCert(std::string_view text) {
    return reply(certResponse, std::string(text), false);
}

std::string dnUpdatedText(const std::string& oldDn, const std::string& newDn) {
    return fmt::format("DN has been updated:\nWas: {}\nBecame: {}\n", oldDn, newDn);
}

// The DN to set: none when no new one was given or it is the stored text itself.
std::optional<std::string> dnChange(const std::string& newDn, const std::string& oldDn) {
    if (newDn.empty() || newDn == oldDn) {
        return std::nullopt;
    }
    return newDn;
}

// Completes the pending request: the stored object, which holds the key made by getCsr, takes the
// signed certificate, and the store moves to Ready with its DN untouched.
QJsonObject processSetManualCert(const std::string& certificate) {
    std::string subject;
    try {
        auto stored = third_factor::getX509Cert();
        if (!stored) {
            return error3faSetCert("Anomaly: Unable to read 3FA data (for more details, see the Service logs)");
        }
        stored->processCAResponse(certificate, true);
        subject = stored->getDnString();
        // The pointer is only used during the call; `stored` outlives it.
        third_factor::apply({State::Ready, std::nullopt, &*stored});
    } catch (const std::exception& e) {
        return error3faSetCert(e.what());
    }
    // Read after the save; a subject that differs from it only adds a warning, and the reply still
    // succeeds.
    const std::string expected = third_factor::getDefaultDn();
    std::string text;
    if (!ThirdFactorRequests::sameDn(expected, subject)) {
        text =
            fmt::format("Attention! DN on the certificate is different from the expected:\nExpected: {}\nActual: {}\n",
                        expected, subject);
    }
    return reply(certResponse, text + "Success! The certificate has been installed", true);
}

// With no separate key, the certificate buffer must carry its own private key; otherwise the two
// buffers are loaded as a pair.
QJsonObject processSetExternalCert(const std::string& certificate, const std::string& key) {
    try {
        const X509Certificate pair = key.empty() ? X509Certificate::loadFromPemBuffer(certificate)
                                                 : X509Certificate::loadFromPemBuffers(key, certificate);
        std::optional<State> state;
        // The state is only given when it changes, so an already Ready store is sent none.
        if (third_factor::getState() != State::Ready) {
            state = State::Ready;
        }
        third_factor::apply({state, std::nullopt, &pair});
    } catch (const std::exception& e) {
        return error3faSetCert(e.what());
    }
    return reply(certResponse, "Success! The key and certificate have been installed", true);
}

} // namespace

namespace ThirdFactorRequests {

// A fresh EC key replaces whatever is stored, in Auto state; the DN goes with it only when
// dnChange finds it new.
QJsonObject resetToAutoMode(const std::string& newDn) {
    std::string oldDn;
    try {
        oldDn = third_factor::getDefaultDn();
        const X509Certificate key(X509Certificate::KeyType::EC);
        third_factor::apply({State::Auto, dnChange(newDn, oldDn), &key});
    } catch (const std::exception& e) {
        return reply(resetResponse, e.what(), false);
    }
    const std::string done = "3FA mode changed to auto. New certificate has been generated.";
    // The DN text is added whenever a DN was given, including one equal to the stored DN.
    return reply(resetResponse, newDn.empty() ? done : dnUpdatedText(oldDn, newDn) + done, true);
}

QJsonObject getCsr(const std::string& newDn, const std::string& outputPath, const platform::PeerCredentials& peer) {
    std::string oldDn;
    std::string csr;
    std::optional<std::string> dn;
    std::optional<X509Certificate> key;
    try {
        oldDn = third_factor::getDefaultDn();
        // In Manual state a request is already pending, and this request is refused before any key
        // is made.
        if (third_factor::getState() == State::Manual) {
            throw tavro::Exception("Cannot set {}, already installed",
                                   third_factor_internal::CertificateObject::stateText(State::Manual));
        }
        key.emplace(X509Certificate::KeyType::EC);
        dn = dnChange(newDn, oldDn);
        std::string requestDn = oldDn;
        if (dn) {
            // The given DN is parsed and serialized; when that form equals the stored text, the
            // request is refused even if the given text differed.
            requestDn = CertificateHelpers::serializeDN(CertificateHelpers::parseDN(*dn));
            if (requestDn == oldDn) {
                throw tavro::Exception("Cannot set this DN, already installed");
            }
        }
        // The request carries the serialized DN, while the store later receives the DN as it was
        // given.
        csr = key->createCSRRequest(requestDn);
    } catch (const std::exception& e) {
        return reply(csrResponse, e.what(), false);
    }

    // The file is written before the store changes, so a failed write leaves the store as it was.
    const std::filesystem::path path(outputPath);
    if (!outputPath.empty()) {
        // Written with the requester's rights: the service never creates a file where a user pointed it.
        const auto written =
            platform::writePeerFile(peer, path.parent_path(), path.filename().string(), csrFileMode, csr);
        if (!written.ok()) {
            logger->warn("The request could not be written to {} (status {}, errno {})",
                         StringHelper::bounded(outputPath), static_cast<int>(written.status), written.error);
            // Only these two statuses are reported as an unwritable file; any other failure gets
            // the generic text, with details in the log.
            const bool unwritable = written.status == platform::PeerFileStatus::NotWritable ||
                                    written.status == platform::PeerFileStatus::NameTaken;
            return reply(csrResponse,
                         unwritable
                             ? fmt::format("The file {} is unwritable", outputPath)
                             : fmt::format("An unexpected error occurred while writing CSR to the file {}", outputPath),
                         false);
        }
    }
    try {
        // The key was made in the try block above, which this point is only reached through.
        third_factor::apply({State::Manual, dn, &*key});
    } catch (const std::exception& e) {
        // A request whose store change failed must not stay on disk, so the file just written is
        // removed.
        if (!outputPath.empty()) {
            platform::removePeerFile(peer, path.parent_path(), path.filename().string());
        }
        return reply(csrResponse, e.what(), false);
    }
    std::string text = newDn.empty() ? std::string() : dnUpdatedText(oldDn, newDn);
    text += outputPath.empty() ? fmt::format("New key has been generated. CSR:\n{}", csr)
                               : fmt::format("New key has been generated. CSR was written to file {}", outputPath);
    return reply(csrResponse, text, true);
}

QJsonObject setCert(const std::string& certificate, const std::string& key) {
    State state = State::Unknown;
    try {
        state = third_factor::getState();
    } catch (const std::exception& e) {
        return error3faSetCert(e.what());
    }
    // Example: in Manual state, with no key and a certificate without "PRIVATE KEY", the
    // certificate goes to the manual path; any other combination installs it as an outside
    // certificate.
    if (state != State::Manual || !key.empty() || certificate.find("PRIVATE KEY") != std::string::npos) {
        return processSetExternalCert(certificate, key);
    }
    return processSetManualCert(certificate);
}

// Both sides must have the same number of RDNs; values are compared exactly.
bool sameDn(const std::string& dn, const std::string& printedSubject) {
    try {
        const auto expected = CertificateHelpers::parseDN(dn);
        auto actual = CertificateHelpers::parseDN(printedSubject);
        // The subject is printed last RDN first.
        std::reverse(actual.begin(), actual.end());
        // Example: an expected [(CN,a),(O,b)] and a parsed subject [(o,b),(cn,a)], once reversed,
        // match pair by pair.
        return std::equal(
            expected.begin(), expected.end(), actual.begin(), actual.end(), [](const auto& a, const auto& b) {
                return StringHelper::caseInsensitiveCompare(a.first, b.first) == 0 && a.second == b.second;
            });
    } catch (const std::exception&) {
        // When either text does not parse, only identical strings count as the same DN.
        return dn == printedSubject;
    }
}

} // namespace ThirdFactorRequests
