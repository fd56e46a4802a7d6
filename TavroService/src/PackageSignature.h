#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The check that an update package is the vendor's: a detached CMS signature (DER) over the package's bytes,
// made by a certificate for code signing that chains to the one configured trust anchor. No system CA counts.
class PackageSignature {
public:
    struct Result {
        bool valid = false;
        // Why the check failed, for the log; empty when valid.
        std::string reason;
    };

    static Result verify(const std::filesystem::path& package, std::string_view signatureDer,
                         std::string_view anchorPem);
};
