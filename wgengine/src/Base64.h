#pragma once

#include "Secret.h"

#include <string>

namespace wgengine {

// Decodes the standard base64 form of a 32-byte key (44 characters, one '=' of padding); false otherwise.
bool decodeKey(const char* text, Key& out);
std::string encodeKey(const uint8_t key[32]);

} // namespace wgengine
