#include "Crypto.h"

#include <gtest/gtest.h>
#include <regex>
#include <set>

TEST(Crypto, TenThousandUuidsAreWellFormedAndUnique) {
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 10000; ++i) {
        const std::string uuid = tavro_crypto::generateUuid();
        ASSERT_TRUE(std::regex_match(uuid, form)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 10000u);
}
