#pragma once

#include <array>
#include <cstdint>

namespace wgengine {

// Sliding window over received counters: refuses counters seen before and those too far behind the highest.
class ReplayWindow {
public:
    static constexpr uint64_t words = 128;
    // One word of the ring is always being recycled, so the guaranteed window is one word short of the ring.
    static constexpr uint64_t size = words * 64 - 64;

    // True when `counter` would be accepted; does not change the window.
    bool check(uint64_t counter) const;
    // Records `counter`, which check() accepted and whose message authenticated.
    void accept(uint64_t counter);

    uint64_t highest() const { return highest_; }
    uint64_t accepted() const { return accepted_; }

private:
    std::array<uint64_t, words> bits_{};
    uint64_t highest_ = 0;
    uint64_t accepted_ = 0;
};

} // namespace wgengine
