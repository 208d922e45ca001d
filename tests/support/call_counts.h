#pragma once
// Counts the locks and the file stats the calling thread takes through the C
// library while a CallCounts lives. The test program defines those functions
// itself (call_counts.cpp), in front of the C library's, and hands every call
// on; a test holds a path to taking no lock and stating no file with them.

#include <cstdint>

namespace nimbo::testing {

struct CallTally {
    int64_t locks =
        0;  // pthread_mutex_lock and _trylock, pthread_rwlock_rdlock and _wrlock: std::mutex, std::shared_mutex
    int64_t stats = 0;  // stat, lstat, fstatat, statx and their 64-bit names
};

// Counts on the thread that made it until it goes; one at a time per thread.
class CallCounts {
public:
    CallCounts();
    ~CallCounts();
    CallCounts(const CallCounts&) = delete;
    CallCounts& operator=(const CallCounts&) = delete;

    CallTally tally() const { return tally_; }

private:
    CallTally tally_;
};

}  // namespace nimbo::testing
