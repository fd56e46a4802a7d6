#pragma once

#include <string_view>

// Removes every network-list profile whose "Description" contains the pattern (case-sensitive). False when the
// profile list cannot be opened or a deletion fails. Throws tavro::Exception for an empty pattern.
bool deleteRegistryNetworkProfilesByDescription(std::string_view pattern);
