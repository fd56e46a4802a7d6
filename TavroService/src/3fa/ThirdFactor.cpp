/*
 * Keeps the device-certificate record in one process-wide Store and routes the third_factor free
 * functions to it. readOrCreate must run exactly once first. It loads this version's file, or else
 * migrates an older version's file, or else takes over a legacy certificate file, or else makes a
 * new EC key, and saves the result. Every later call checks the initialised flag and then takes
 * the mutex, so reads and changes of the record never interleave. Setters with persist false
 * change only memory until a later save. apply checks everything before changing anything and
 * restores the old record when the save throws.
 */
#include "3fa/ThirdFactor.h"

#include "3fa/CertificateStorage.h"
#include "Crypto.h"
#include "Exception.h"
#include "Logger.h"
#include "StringHelper.h"
#include "X509cert/CertificateHelpers.h"
#include "platform/Machine.h"

#include <vector>

TAVRO_UNIT_LOGGER(logger);

namespace third_factor_internal {

namespace {

using Validity = X509Certificate::Validity;

// An expired certificate must not stop the service from starting: it is loaded, reported here and refused
// where it is used.
void warnWhenOutsideValidity(const X509Certificate& certificate) {
    // validateCertificateExpiry reports through an exception, which is caught here so that only a
    // warning is logged.
    try {
        certificate.validateCertificateExpiry();
    } catch (const std::exception& e) {
        logger->warn("The stored 3FA certificate cannot be used: {}", e.what());
    }
}

} // namespace

Store::Store(PathSource deviceProfileCertPath) : m_deviceProfileCertPath(std::move(deviceProfileCertPath)) {}

Store& Store::instance() {
    // A function-local static is built on first use with thread-safe initialisation, and gets
    // deviceProfileCertPath as its path source.
    static Store store(deviceProfileCertPath);
    return store;
}

void Store::requireInitialized() const {
    // The atomic flag is read without the mutex; readOrCreate sets it before it does any work.
    if (!m_initialized.load()) {
        throw tavro::Exception("Initialization (readOrCreate) is required before calling");
    }
}

void Store::save() const {
    storage::setData(m_record.toJsonString());
}

int Store::readOrCreate(const std::string& legacyCertPath) {
    // exchange sets the flag and returns the old value in one step, so only one of two concurrent
    // first calls goes on.
    if (m_initialized.exchange(true)) {
        throw tavro::Exception("The initialization (readOrCreate) was called twice");
    }
    // Held throughout, so that no other operation sees a half-initialised record.
    const std::lock_guard lock(m_mutex);
    // A missing file, or one that fromJsonString refuses, falls through to initializeDnAndKey.
    // Validity::Skip is passed here, and the dates are checked separately just below.
    if (const auto data = storage::getData(); data && m_record.fromJsonString(*data)) {
        const auto certificate =
            X509Certificate::loadFromPemBuffers(m_record.privKeyPem(), m_record.certPem(), Validity::Skip);
        warnWhenOutsideValidity(certificate);
        const std::string dn = certificate.getDnString();
        logger->info("3FA initialized. Certificate DN: {}", dn.empty() ? std::string("<no data>") : dn);
        return 0;
    }
    return initializeDnAndKey(legacyCertPath);
}

int Store::initializeDnAndKey(const std::string& legacyCertPath) {
    // An older version's record takes priority over the legacy files. It is checked by loading,
    // then written back byte for byte as read, so its DN and state carry over unchanged.
    if (const auto previous = storage::getPrevVersionData()) {
        if (!m_record.fromJsonString(*previous)) {
            throw tavro::Exception("3FA storage: Could not migrate, incorrect data");
        }
        // Copying a record whose key or certificate cannot be read would only move the failure to the next start.
        try {
            warnWhenOutsideValidity(
                X509Certificate::loadFromPemBuffers(m_record.privKeyPem(), m_record.certPem(), Validity::Skip));
        } catch (const std::exception& e) {
            logger->warn("The previous version's 3FA record does not load: {}", e.what());
            throw tavro::Exception("3FA storage: Could not migrate, incorrect data");
        }
        storage::setData(*previous);
        logger->info("Certificate has been migrated from a previous version");
        return 2;
    }

    // The explicit legacy path is tried before the profile's path; the first one that loads with a
    // certificate is taken and the rest are skipped.
    std::vector<std::string> candidates;
    if (!legacyCertPath.empty()) {
        candidates.push_back(legacyCertPath);
    }
    if (const std::string profilePath = m_deviceProfileCertPath(); !profilePath.empty()) {
        candidates.push_back(profilePath);
    }
    std::string takenOverFrom;
    for (const auto& candidate : candidates) {
        try {
            const auto legacy = X509Certificate::loadFromPath(candidate);
            const std::string certPem = legacy.getCertPem();
            if (certPem.empty()) {
                // Thrown to reach the catch below, so a file that has a key but no certificate is
                // logged and the next candidate is tried.
                throw tavro::Exception("No certificate found in {}", candidate);
            }
            m_record.setCertPem(certPem);
            m_record.setPrivKeyPem(legacy.getPrivateKeyPem());
            m_record.setState(State::Ready);
            takenOverFrom = candidate;
            break;
        } catch (const std::exception& e) {
            logger->warn("Failed to migrate old DeviceVPN certificate to 3FA: {}", e.what());
        }
    }

    // A new DN is made in both remaining cases, including for a taken-over certificate. Example: a
    // computer named PC01 gets a CN of "PC01-" followed by a fresh UUID.
    const std::string computerName = platform::computerName();
    if (computerName.empty()) {
        throw tavro::Exception("Failed to get system hostname");
    }
    const std::string dn =
        CertificateHelpers::serializeDN({{"CN", fmt::format("{}-{}", computerName, tavro_crypto::generateUuid())}});
    logger->info("Default DN generated: {}", dn);
    m_record.setDn(dn);

    // A taken-over certificate keeps the Ready state set above and is saved with the new DN,
    // giving result 1.
    if (!takenOverFrom.empty()) {
        save();
        logger->info("The 3FA certificate was migrated from an existing file {}", takenOverFrom);
        return 1;
    }
    m_record.setState(State::Auto);
    // The PEM texts of a newly generated EC object are stored as they come; fromJsonString later
    // accepts the certificate text even when it is empty.
    const X509Certificate key(X509Certificate::KeyType::EC);
    m_record.setCertPem(key.getCertPem());
    m_record.setPrivKeyPem(key.getPrivateKeyPem());
    save();
    logger->info("Key generated");
    return 3;
}

Store::State Store::getState() const {
    requireInitialized();
    const std::lock_guard lock(m_mutex);
    return m_record.state();
}

void Store::setState(State state, bool persist) {
    requireInitialized();
    const std::lock_guard lock(m_mutex);
    // Setting the current state again is refused, so a repeated call throws instead of saving an
    // unchanged record.
    if (state == State::Unknown) {
        throw tavro::Exception("Cannot set unknown state");
    }
    if (state == m_record.state()) {
        throw tavro::Exception("Cannot set {}, already installed", CertificateObject::stateText(state));
    }
    m_record.setState(state);
    if (persist) {
        save();
    }
}

std::string Store::getDefaultDn() const {
    requireInitialized();
    const std::lock_guard lock(m_mutex);
    return m_record.dn();
}

void Store::setDefaultDn(const std::string& dn, bool persist) {
    requireInitialized();
    const std::lock_guard lock(m_mutex);
    // Parsing and serialising again gives one form, so differently written forms of the same DN
    // compare equal, and the stored DN is always the serialised form.
    const std::string normalized = CertificateHelpers::serializeDN(CertificateHelpers::parseDN(dn));
    if (normalized == m_record.dn()) {
        throw tavro::Exception("Cannot set this DN, already installed");
    }
    const std::string previous = m_record.dn();
    m_record.setDn(normalized);
    if (persist) {
        save();
    }
    logger->info("DN was updated: '{}' -> '{}'", StringHelper::bounded(previous), StringHelper::bounded(normalized));
}

std::optional<X509Certificate> Store::getX509Cert() const {
    requireInitialized();
    const std::lock_guard lock(m_mutex);
    // Uses loadFromPemBuffers' default validity handling, unlike the Skip used at start-up. Any
    // failure gives none and is logged only at debug level.
    try {
        return X509Certificate::loadFromPemBuffers(m_record.privKeyPem(), m_record.certPem());
    } catch (const std::exception& e) {
        logger->debug("Cannot deserialize certificate: {}", e.what());
    } catch (...) {
        logger->debug("Cannot deserialize certificate (unknown exception)");
    }
    return std::nullopt;
}

void Store::setX509Cert(const X509Certificate& certificate, bool persist) {
    requireInitialized();
    const std::lock_guard lock(m_mutex);
    const std::string certPem = certificate.getCertPem();
    const std::string privKeyPem = certificate.getPrivateKeyPem();
    m_record.setCertPem(certPem);
    m_record.setPrivKeyPem(privKeyPem);
    // With persist false the new pair lives only in memory until a later save.
    if (persist) {
        save();
    }
    logger->info("Certificate was updated");
}

void Store::apply(const Change& change) {
    requireInitialized();
    const std::lock_guard lock(m_mutex);
    // All checks run, and the PEM texts are read from the certificate, before the record is
    // touched, so a throw from any of them leaves the record as it was.
    if (change.state) {
        if (*change.state == State::Unknown) {
            throw tavro::Exception("Cannot set unknown state");
        }
        if (*change.state == m_record.state()) {
            throw tavro::Exception("Cannot set {}, already installed", CertificateObject::stateText(*change.state));
        }
    }
    std::optional<std::string> normalized;
    if (change.dn) {
        normalized = CertificateHelpers::serializeDN(CertificateHelpers::parseDN(*change.dn));
        if (*normalized == m_record.dn()) {
            throw tavro::Exception("Cannot set this DN, already installed");
        }
    }
    std::string certPem;
    std::string keyPem;
    if (change.certificate != nullptr) {
        certPem = change.certificate->getCertPem();
        keyPem = change.certificate->getPrivateKeyPem();
    }
    // This full copy is the rollback point: assigning it back undoes the assignments and the save
    // in the try block.
    const CertificateObject previous = m_record;
    try {
        if (change.state) {
            m_record.setState(*change.state);
        }
        if (normalized) {
            m_record.setDn(*normalized);
        }
        if (change.certificate != nullptr) {
            m_record.setCertPem(certPem);
            m_record.setPrivKeyPem(keyPem);
        }
        // Runs even when the change sets no field, so an empty apply still rewrites the file.
        save();
    } catch (...) {
        m_record = previous;
        throw;
    }
    // Logged only after a successful save, taking the old DN from the copy.
    if (normalized) {
        logger->info("DN was updated: '{}' -> '{}'", StringHelper::bounded(previous.dn()),
                     StringHelper::bounded(*normalized));
    }
}

} // namespace third_factor_internal

namespace third_factor {

using third_factor_internal::Store;

// Each free function forwards to the single Store returned by Store::instance.
int readOrCreate(const std::string& legacyCertPath) {
    return Store::instance().readOrCreate(legacyCertPath);
}

State getState() {
    return Store::instance().getState();
}

void setState(State state, bool persist) {
    Store::instance().setState(state, persist);
}

std::string getDefaultDn() {
    return Store::instance().getDefaultDn();
}

void setDefaultDn(const std::string& dn, bool persist) {
    Store::instance().setDefaultDn(dn, persist);
}

std::optional<X509Certificate> getX509Cert() {
    return Store::instance().getX509Cert();
}

void setX509Cert(const X509Certificate& certificate, bool persist) {
    Store::instance().setX509Cert(certificate, persist);
}

void apply(const Change& change) {
    Store::instance().apply(change);
}

} // namespace third_factor
