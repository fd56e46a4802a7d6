#pragma once

#include <string>
#include <unordered_map>

// What the user typed for one administrator password profile, kept by the client's profile store.
struct JsonProfileCredentials {
    std::string login;
    std::string password; // the saved (encrypted) form
    bool keepPassword = false;
};

// Keyed by the administrator profile's id.
using JsonProfilesCredentials = std::unordered_map<std::string, JsonProfileCredentials>;
