#pragma once
// The heap's return to the system after a wave of closed connections, for
// each front that holds many at once (the HTTP connection loop, the
// WebSocket server).

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace nimbo {

// When to hand the heap the connections' buffers took back to the system:
// glibc returns freed memory only from the top of each thread's arena, so
// after many connections closed it stays taken until malloc_trim. Due once
// most of at least `kMany` connections held at once have closed and no
// close came for `kSettle` (a wave of closes is over), at most every
// `kInterval`; a server of a few connections at a time never pays for it.
// What it counts may also be units of what connections hold (the bytes of
// their queues): then a wave of them sent or dropped is what is over.
class HeapReturnPolicy {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMany = 64;
    static constexpr auto kSettle = std::chrono::milliseconds(200);
    static constexpr auto kInterval = std::chrono::seconds(5);

    // The number of connections held after one more came in.
    void held(size_t count) { peak_ = std::max(peak_, count); }
    // `count` more closed, the last at `now`.
    void closed(Clock::time_point now, size_t count = 1) {
        closed_ += count;
        last_close_ = now;
    }
    // With `count` connections held: whether to trim now.
    bool due(size_t count, Clock::time_point now);
    // When a trim waiting for the closes to settle or for the interval is due;
    // max() when none waits.
    Clock::time_point wake_at() const { return wake_at_; }

private:
    size_t peak_ = 0;    // the most held at once since the last trim
    size_t closed_ = 0;  // since the last trim
    Clock::time_point last_close_{};
    Clock::time_point last_trim_{};
    bool trimmed_ = false;
    Clock::time_point wake_at_ = Clock::time_point::max();
};

}  // namespace nimbo
