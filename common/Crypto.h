#pragma once

#include <string>

namespace tavro_crypto {

// A new random version-4 UUID: 36 lower-case characters in groups of 8, 4, 4, 4 and 12 digits. Throws
// std::runtime_error "OpenSSL RAND_bytes error" when the random generator fails.
std::string generateUuid();

} // namespace tavro_crypto
