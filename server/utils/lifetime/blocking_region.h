#pragma once
// A wait of the calling thread that may last: a child's reply, a client's
// bytes, an outgoing transfer. The front runs at most one request per CPU at
// a time; a thread that waits inside a region gives its turn to the next
// request meanwhile and takes a turn again before it goes on. On a thread
// that holds no turn (any thread but the front's) a region costs one load.
//
// The front installs the two calls once, before it serves; the floors below
// it only mark their waits.

#include <cerrno>

namespace nimbo::utils {

struct BlockingRegionCalls {
    void (*leave)() = nullptr;  // before the wait: gives the thread's turn away, if it holds one
    void (*enter)() = nullptr;  // after it: takes a turn again, if the thread gave one away
};

class BlockingRegion {
public:
    using Calls = BlockingRegionCalls;
    // Installs the calls; once, before any region is entered.
    static void install(Calls calls) { calls_ = calls; }

    BlockingRegion() {
        if (calls_.leave) calls_.leave();
    }
    // Keeps errno as the wait left it, for the caller to read.
    ~BlockingRegion() {
        if (!calls_.enter) return;
        const int saved = errno;
        calls_.enter();
        errno = saved;
    }
    BlockingRegion(const BlockingRegion&) = delete;
    BlockingRegion& operator=(const BlockingRegion&) = delete;

private:
    static inline Calls calls_{};
};

}  // namespace nimbo::utils
