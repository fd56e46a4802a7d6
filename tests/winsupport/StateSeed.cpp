/*
 * Test helpers that build session records and write sessions, accounts and registry values into
 * the emulated platform state, failing the running test through gtest assertions when a write is
 * refused. Two more helpers return a state file's raw bytes and the path of the state tool.
 */
#include "StateSeed.h"

#include "platform/Accounts.h"
#include "platform/Registry.h"
#include "platform/StateDir.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace tavro::test {

platform::sessions::Session makeSession(uint32_t id, platform::sessions::State state, std::string user,
                                        std::string domain, std::optional<uid_t> uid, bool remote,
                                        const std::vector<std::string>& environment) {
    platform::sessions::Session session;
    session.id = id;
    session.state = state;
    session.user = std::move(user);
    session.domain = std::move(domain);
    session.uid = uid;
    session.remote = remote;
    // An empty environment list stores an empty string rather than a block built from no entries.
    session.environment = environment.empty() ? std::string() : platform::sessions::makeEnvironmentBlock(environment);
    return session;
}

void seedSession(const platform::sessions::Session& session) {
    // A fatal assertion in a void helper returns from this helper only, so seedSessions still goes
    // on to the remaining sessions after one fails.
    ASSERT_TRUE(platform::sessions::upsert(session)) << "session " << session.id;
}

void seedSessions(const std::vector<platform::sessions::Session>& sessions) {
    for (const auto& session : sessions) {
        seedSession(session);
    }
}

void seedAccount(const std::string& sid, const std::string& user, const std::string& domain, std::optional<uid_t> uid) {
    ASSERT_TRUE(platform::accounts::addAccount({sid, user, domain, uid}));
}

void seedRegistryValue(const QString& keyPath, const QString& name, const QVariant& value) {
    auto settings = platform::openRegistryPath(keyPath);
    settings->setValue(name, value);
    // The status is checked after sync, because the values only reach storage there and a write
    // error shows after that.
    settings->sync();
    ASSERT_EQ(settings->status(), QSettings::NoError);
}

std::string readStateFile(const std::filesystem::path& relativePath) {
    // A missing file leaves the stream unopened; nothing is copied and the result is an empty
    // string.
    std::ifstream in(platform::stateDirectory() / relativePath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string stateToolPath() {
    const char* binary = std::getenv("TAVRO_BINARY_DIR");
    // Without TAVRO_BINARY_DIR the path is relative to the working directory:
    // "./tools/tavro-state".
    return std::string(binary != nullptr ? binary : ".") + "/tools/tavro-state";
}

} // namespace tavro::test
