/*
 * Drives TtlCounter through scripted sequences of operations and checks, after each step, the
 * returned host and the whole host list with remaining budgets. apply maps each operation to a
 * counter call and turns a thrown TtlCounterErrors into "throw:N", and describe prints the list
 * front first. The expected lists show that a fresh host starts at budget 5 and getUrl spends one
 * from the front. When the front host sits at 0 and another host exists, getUrl moves it to the
 * back with a fresh budget and returns the new front without spending. A lone host is never spent
 * by getUrl.
 */
#include "TtlCounter.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// One operation on the counter and what the list must look like afterwards ("host:budget", front first).
struct Step {
    enum Op { GetUrl, Peek, Decrease, Rotate, Reset } op;
    std::vector<std::string> resetTo; // for Reset
    std::string returned;             // host returned by GetUrl / Peek; "throw:N" for an expected TtlCounterErrors
    std::string after;
};

std::string describe(const TtlCounter& counter) {
    std::string text;
    for (const auto& entry : counter.entries()) {
        // Entries are joined by single spaces with no leading space, for example "A:4 B:5"; an
        // empty list gives "".
        text += (text.empty() ? "" : " ") + entry.url + ":" + std::to_string(entry.ttl);
    }
    return text;
}

// Returns the host for GetUrl and Peek, an empty string for the other operations, or "throw:N"
// with N the error's integer value.
std::string apply(TtlCounter& counter, const Step& step) {
    try {
        switch (step.op) {
        case Step::GetUrl:
            return counter.getUrl();
        case Step::Peek:
            return counter.getUrlWithoutDecrement();
        case Step::Decrease:
            counter.decreaseTtl();
            return {};
        case Step::Rotate:
            counter.moveFrontToBack();
            return {};
        case Step::Reset:
            counter.resetHosts(step.resetTo);
            return {};
        }
    } catch (TtlCounterErrors error) {
        return "throw:" + std::to_string(static_cast<int>(error));
    }
    // Reached only for an op value outside the switch.
    return {};
}

struct Sequence {
    const char* name;
    std::vector<std::string> hosts;
    std::vector<Step> steps;
};

// In the third sequence the sixth decrease on a lone host already at 0 throws code 1 and leaves
// A:0. In the fifth, an empty reset throws code 0 and empties the list, and every later operation
// then throws 0 until a non-empty reset gives D:5.
const std::vector<Sequence> sequences = {
    {"single host is used without limit",
     {"A"},
     {{Step::GetUrl, {}, "A", "A:5"},
      {Step::GetUrl, {}, "A", "A:5"},
      {Step::GetUrl, {}, "A", "A:5"},
      {Step::GetUrl, {}, "A", "A:5"},
      {Step::GetUrl, {}, "A", "A:5"},
      {Step::GetUrl, {}, "A", "A:5"},
      {Step::GetUrl, {}, "A", "A:5"}}},
    {"two hosts: A five times, B six times, then A",
     {"A", "B"},
     {{Step::GetUrl, {}, "A", "A:4 B:5"},
      {Step::GetUrl, {}, "A", "A:3 B:5"},
      {Step::Peek, {}, "A", "A:3 B:5"},
      {Step::GetUrl, {}, "A", "A:2 B:5"},
      {Step::GetUrl, {}, "A", "A:1 B:5"},
      {Step::GetUrl, {}, "A", "A:0 B:5"},
      {Step::GetUrl, {}, "B", "B:5 A:5"},
      {Step::GetUrl, {}, "B", "B:4 A:5"},
      {Step::GetUrl, {}, "B", "B:3 A:5"},
      {Step::GetUrl, {}, "B", "B:2 A:5"},
      {Step::GetUrl, {}, "B", "B:1 A:5"},
      {Step::Peek, {}, "B", "B:1 A:5"},
      {Step::GetUrl, {}, "B", "B:0 A:5"},
      {Step::GetUrl, {}, "A", "A:5 B:5"}}},
    {"redirects spend the budget; the sixth on a single host throws and changes nothing",
     {"A"},
     {{Step::Decrease, {}, "", "A:4"},
      {Step::Decrease, {}, "", "A:3"},
      {Step::Decrease, {}, "", "A:2"},
      {Step::Decrease, {}, "", "A:1"},
      {Step::Decrease, {}, "", "A:0"},
      {Step::Decrease, {}, "throw:1", "A:0"},
      {Step::GetUrl, {}, "A", "A:0"}}},
    {"a rotation gives the spent host a fresh budget at the back",
     {"A", "B"},
     {{Step::GetUrl, {}, "A", "A:4 B:5"},
      {Step::Decrease, {}, "", "A:3 B:5"},
      {Step::Rotate, {}, "", "B:5 A:5"},
      {Step::Decrease, {}, "", "B:4 A:5"},
      {Step::Decrease, {}, "", "B:3 A:5"},
      {Step::Decrease, {}, "", "B:2 A:5"},
      {Step::Decrease, {}, "", "B:1 A:5"},
      {Step::Decrease, {}, "", "B:0 A:5"},
      {Step::Rotate, {}, "", "A:5 B:5"},
      {Step::Rotate, {}, "", "B:5 A:5"},
      {Step::Decrease, {}, "", "B:4 A:5"},
      {Step::Decrease, {}, "", "B:3 A:5"},
      {Step::Decrease, {}, "", "B:2 A:5"},
      {Step::Decrease, {}, "", "B:1 A:5"},
      {Step::Decrease, {}, "", "B:0 A:5"},
      {Step::GetUrl, {}, "A", "A:5 B:5"}}},
    {"a reset during use restores every budget; an empty reset empties the list and throws",
     {"A", "B", "C"},
     {{Step::GetUrl, {}, "A", "A:4 B:5 C:5"},
      {Step::GetUrl, {}, "A", "A:3 B:5 C:5"},
      {Step::Reset, {"C", "B"}, "", "C:5 B:5"},
      {Step::GetUrl, {}, "C", "C:4 B:5"},
      {Step::Reset, {}, "throw:0", ""},
      {Step::GetUrl, {}, "throw:0", ""},
      {Step::Peek, {}, "throw:0", ""},
      {Step::Decrease, {}, "throw:0", ""},
      {Step::Rotate, {}, "throw:0", ""},
      {Step::Reset, {"D"}, "", "D:5"}}},
};

TEST(TtlCounter, Sequences) {
    for (const auto& sequence : sequences) {
        // The nested traces label a failure with the sequence name and step index, and because
        // EXPECT does not stop the test, the later steps are still checked.
        SCOPED_TRACE(sequence.name);
        // A new counter for each sequence, so no state carries from one to the next.
        TtlCounter counter(sequence.hosts);
        for (size_t i = 0; i < sequence.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = sequence.steps[i];
            const std::string result = apply(counter, step);
            EXPECT_EQ(result, step.returned);
            EXPECT_EQ(describe(counter), step.after);
        }
    }
}

TEST(TtlCounter, MoreThanOneHost) {
    TtlCounter counter;
    // A default-constructed counter holds no hosts and answers false without throwing.
    EXPECT_FALSE(counter.moreThanOneHost());
    counter.resetHosts({"A"});
    EXPECT_FALSE(counter.moreThanOneHost());
    counter.resetHosts({"A", "B"});
    EXPECT_TRUE(counter.moreThanOneHost());
    // The empty reset throws but still empties the list, so the next check sees fewer than two
    // hosts.
    EXPECT_THROW(counter.resetHosts({}), TtlCounterErrors);
    EXPECT_FALSE(counter.moreThanOneHost());
    // The constructor rejects an empty list just as resetHosts does.
    EXPECT_THROW(TtlCounter(std::vector<std::string>{}), TtlCounterErrors);
}

} // namespace
