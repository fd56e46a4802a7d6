// Certificate texts from administrators and gateways: distinguished names both ways, PEM key and certificate
// bundles as the device-certificate requests load them, and an issued certificate for a pending request. Besides
// the sanitizers: a DN that reads writes back to text that reads to the same pairs; pairs that write read back
// the same; a loaded bundle written out loads to the same certificate.
#include "Exception.h"
#include "FuzzInput.h"
#include "X509cert/CertificateHelpers.h"
#include "X509cert/X509Certificate.h"
#include "platform/LogLine.h"

#include <algorithm>
#include <optional>

namespace {

using CertificateHelpers::DnList;

std::optional<DnList> parsed(const std::string& text) {
    try {
        return CertificateHelpers::parseDN(text);
    } catch (const tavro::Exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> serialized(const DnList& pairs) {
    try {
        return CertificateHelpers::serializeDN(pairs);
    } catch (const tavro::Exception&) {
        return std::nullopt;
    }
}

bool hasCommonName(const DnList& pairs) {
    return std::any_of(pairs.begin(), pairs.end(), [](const auto& pair) {
        return pair.first.size() == 2 && (pair.first[0] | 0x20) == 'c' && (pair.first[1] | 0x20) == 'n';
    });
}

void checkLoaded(const X509Certificate& loaded) {
    (void)parsed(loaded.getDnString());
    const std::string certificate = loaded.getCertPem();
    const X509Certificate again =
        X509Certificate::loadFromPemBuffers(loaded.getPrivateKeyPem(), certificate, X509Certificate::Validity::Skip);
    FUZZ_CHECK(again.getCertDer() == loaded.getCertDer());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::setLogLineSink([](std::string_view, platform::LogSeverity, std::string_view) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const uint8_t kind = in.byte();
    try {
        switch (kind % 5) {
        case 0: { // a DN text
            const auto pairs = parsed(in.rest());
            if (pairs) {
                const auto text = serialized(*pairs);
                FUZZ_CHECK(text.has_value());
                const auto again = parsed(*text);
                FUZZ_CHECK(again && *again == *pairs);
            }
            break;
        }
        case 1: { // pairs to text
            DnList pairs;
            while (!in.empty() && pairs.size() < 16) {
                std::string type = in.piece(16);
                std::string value = in.piece(64);
                pairs.emplace_back(std::move(type), std::move(value));
            }
            const auto text = serialized(pairs);
            if (text && hasCommonName(pairs)) {
                const auto again = parsed(*text);
                FUZZ_CHECK(again && *again == pairs);
            }
            break;
        }
        case 2: // one PEM text: the key, maybe with its certificate
            checkLoaded(X509Certificate::loadFromPemBuffer(in.rest(), kind & 0x80 ? X509Certificate::Validity::Check
                                                                                  : X509Certificate::Validity::Skip));
            break;
        case 3: { // the key text and the certificate text
            const std::string key = in.piece(8192);
            checkLoaded(X509Certificate::loadFromPemBuffers(key, in.rest(), X509Certificate::Validity::Skip));
            break;
        }
        default: { // an issued certificate for the pending request's key
            X509Certificate pending(X509Certificate::KeyType::EC);
            pending.processCAResponse(in.rest(), kind & 0x80);
            break;
        }
        }
    } catch (const std::exception&) {
        // Refusals are exceptions with their text; only what passes is checked.
    }
    return 0;
}
