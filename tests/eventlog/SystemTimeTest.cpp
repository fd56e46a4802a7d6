/*
 * Checks that parseSystemTime reads a UTC timestamp as nanoseconds from the epoch, and gives no
 * value for dates outside the clock's range.
 */
#include "platform/EventLog.h"

#include <chrono>
#include <gtest/gtest.h>
#include <optional>

using namespace std::chrono;

// Any user writes the times of the records in its own writer file: a time the clock cannot hold is no time,
// never an overflow.
TEST(SystemTime, TimesOutsideTheClocksRangeAreUnreadable) {
    const struct {
        const char* text;
        // Empty where parsing must fail; otherwise the exact count, e.g. half a second before 1970
        // gives -500'000'000.
        std::optional<long long> nanosSinceEpoch;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59.5Z", -500'000'000},
        {"1900-03-01T00:00:00.000000001Z", -2'203'891'200'000'000'000 + 1},
        {"1678-01-01T00:00:00Z", -9'214'560'000'000'000'000},
        {"2262-01-01T00:00:00.999999999Z", 9'214'646'400'999'999'999},
        {"0000-01-01T00:00:00Z", std::nullopt},
        {"0000-02-29T12:00:00.5Z", std::nullopt},
        {"0001-01-01T00:00:00Z", std::nullopt},
        {"1000-06-15T08:09:10Z", std::nullopt},
        {"1677-01-01T00:00:00Z", std::nullopt},
        {"2262-04-12T00:00:00Z", std::nullopt},
        {"2300-01-01T00:00:00Z", std::nullopt},
        {"9999-12-31T23:59:60.999999999Z", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = platform::eventlog::parseSystemTime(c.text);
        // A mismatch ends the whole test, so the dereference below runs only when both sides hold
        // a value.
        ASSERT_EQ(parsed.has_value(), c.nanosSinceEpoch.has_value()) << c.text;
        if (parsed) {
            // Nanoseconds keep the ninth fractional digit, as in .000000001, exact.
            EXPECT_EQ(duration_cast<nanoseconds>(parsed->time_since_epoch()).count(), *c.nanosSinceEpoch) << c.text;
        }
    }
}
