#pragma once

#include "3fa/CertificateObject.h"
#include "X509cert/X509Certificate.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace third_factor_internal {

// The device-certificate record behind one lock, kept in "device-cert.json". The service uses the one
// process-wide instance through the third_factor functions.
class Store {
public:
    using State = CertificateObject::State;
    // The legacy certificate path of the stored device-VPN profile (empty when unset).
    using PathSource = std::function<std::string()>;

    explicit Store(PathSource deviceProfileCertPath);
    static Store& instance();

    // Loads the record, or migrates it, or makes a new key. 0: read from this version's file; 1: taken over from
    // a legacy certificate file; 2: migrated from an older version's file; 3: a new DN and key were made.
    int readOrCreate(const std::string& legacyCertPath);

    State getState() const;
    void setState(State state, bool persist);
    std::string getDefaultDn() const;
    void setDefaultDn(const std::string& dn, bool persist);
    std::optional<X509Certificate> getX509Cert() const;
    void setX509Cert(const X509Certificate& certificate, bool persist);

    // Several changes made as one: every check (the state and the DN the setters refuse) runs first, then the
    // record changes and is saved once. When the save fails, the record in memory is put back and the save's
    // exception goes on, so a failed change leaves nothing changed.
    struct Change {
        std::optional<State> state;
        std::optional<std::string> dn; // as given; normalised here
        const X509Certificate* certificate = nullptr;
    };
    void apply(const Change& change);

private:
    int initializeDnAndKey(const std::string& legacyCertPath);
    void requireInitialized() const;
    void save() const;

    mutable std::mutex m_mutex;
    std::atomic<bool> m_initialized{false};
    CertificateObject m_record;
    PathSource m_deviceProfileCertPath;
};

// The legacy certificate path of the stored device-VPN profile ("localCertificate").
std::string deviceProfileCertPath();

} // namespace third_factor_internal

// The device's third authentication factor: one key pair with its certificate for the whole machine. Every
// operation but readOrCreate needs readOrCreate to have run first; all are safe from any thread.
namespace third_factor {

using State = third_factor_internal::CertificateObject::State;

int readOrCreate(const std::string& legacyCertPath);
State getState();
void setState(State state, bool persist);
std::string getDefaultDn();
void setDefaultDn(const std::string& dn, bool persist);
std::optional<X509Certificate> getX509Cert();
void setX509Cert(const X509Certificate& certificate, bool persist);
using Change = third_factor_internal::Store::Change;
void apply(const Change& change);

} // namespace third_factor
