#pragma once

#include <string>

namespace tavro_crypto {

// A new random version-4 UUID: 36 lower-case characters in groups of 8, 4, 4, 4 and 12 digits. Throws
// std::runtime_error "OpenSSL RAND_bytes error" when the random generator fails.
std::string generateUuid();

// Keeps OpenSSL loaded until the process ends: the first thing main does, before any other use of OpenSSL (only
// the first initialisation decides). OpenSSL otherwise tears itself down from an exit handler while a thread of
// another library may still be ending: Qt reports its network thread finished before the thread's own exit
// handlers run, and that thread's OpenSSL state is then never freed, or freed against torn-down globals. Kept
// loaded, every thread frees its state when it ends. Throws std::runtime_error when OpenSSL cannot start.
void keepLibraryUntilExit();

} // namespace tavro_crypto
