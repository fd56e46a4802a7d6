#pragma once

#include <spdlog/logger.h>

// The profile objects and the saved passwords log through one logger, "UserProfiles".
spdlog::logger& userProfilesLogger();
