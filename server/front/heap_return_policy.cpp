/*
 * Weighs the closes against the peak, then allows a trim or sets when to ask again.
 */
#include "server/front/heap_return_policy.h"

namespace nimbo {

bool HeapReturnPolicy::due(size_t count, Clock::time_point now) {
    wake_at_ = Clock::time_point::max();
    // A peak of 100 needs at least 75 closed and at most 25 left.
    if (peak_ < kMany || closed_ * 4 < peak_ * 3 || count * 4 > peak_) return false;
    Clock::time_point ready = last_close_ + kSettle;
    if (trimmed_) ready = std::max(ready, last_trim_ + kInterval);
    if (now < ready) {
        wake_at_ = ready;
        return false;
    }
    // Saying yes starts the next wave from those still held.
    peak_ = count;
    closed_ = 0;
    last_trim_ = now;
    trimmed_ = true;
    return true;
}

}  // namespace nimbo
