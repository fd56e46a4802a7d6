#pragma once

#include "platform/Sessions.h"

#include <QVariant>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Seeding and inspecting the emulated state of the current $TAVRO_STATE_DIR. Each helper fails the running test
// (and returns) when the state cannot be written.
namespace tavro::test {

platform::sessions::Session makeSession(uint32_t id, platform::sessions::State state, std::string user = {},
                                        std::string domain = {}, std::optional<uid_t> uid = std::nullopt,
                                        bool remote = false, const std::vector<std::string>& environment = {});
void seedSession(const platform::sessions::Session& session);
void seedSessions(const std::vector<platform::sessions::Session>& sessions);

void seedAccount(const std::string& sid, const std::string& user, const std::string& domain,
                 std::optional<uid_t> uid = std::nullopt);
void seedRegistryValue(const QString& keyPath, const QString& name, const QVariant& value);

// The raw text of a state file.
std::string readStateFile(const std::filesystem::path& relativePath);

// The state tool built with the tests.
std::string stateToolPath();

} // namespace tavro::test
