#pragma once

#include <string>
#include <string_view>

// Saved passwords: 32 bytes of key material per user, installed for the whole process, from which the AES key
// of every saved password is derived. A saved password is the base64 text of a random IV followed by the
// AES-256-CBC ciphertext of the password.

// Makes new key material, installs it and returns its base64 text (44 characters). Throws tavro::Exception
// "RAND_bytes. {}" when the random generator fails.
std::string generateGlobalPassword();

// Installs key material from its base64 text (decoded leniently). False, and nothing changes, when the text does
// not decode to exactly 32 bytes.
bool setGlobalPassword(std::string_view base64Text);

// The saved form of a password; the empty text for an empty password or when the cipher fails. Throws
// tavro::Exception "RAND_bytes. {}" when no IV can be made.
std::string encrypt(const std::string& password);

// The password of a saved form; the empty text for a damaged text or one made under other key material.
std::string decrypt(std::string_view saved);
