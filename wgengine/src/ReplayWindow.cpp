/*
 * A ring of 128 64-bit words holds one bit per counter, at word counter/64 and bit counter%64.
 * check() only reads the ring, while accept() advances the highest counter and marks its bit.
 */
#include "ReplayWindow.h"

namespace wgengine {

bool ReplayWindow::check(uint64_t counter) const {
    if (counter > highest_) {
        return true;
    }
    if (highest_ - counter >= size) {
        return false;
    }
    return ((bits_[(counter / 64) % words] >> (counter % 64)) & 1) == 0;
}

void ReplayWindow::accept(uint64_t counter) {
    if (counter > highest_) {
        const uint64_t current = highest_ / 64;
        const uint64_t target = counter / 64;
        // With highest 100 (word 1) and counter 200 (word 3), advance is 2, so words 2 and 3 are
        // cleared before bit 8 of word 3 is set.
        const uint64_t advance = target - current;
        if (advance >= words) {
            bits_.fill(0);
        } else {
            for (uint64_t i = 1; i <= advance; ++i) {
                bits_[(current + i) % words] = 0;
            }
        }
        highest_ = counter;
    }
    bits_[(counter / 64) % words] |= uint64_t(1) << (counter % 64);
    ++accepted_;
}

} // namespace wgengine
