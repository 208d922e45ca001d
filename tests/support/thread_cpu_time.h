#pragma once
// The calling thread's own CPU time, which a loaded machine does not stretch
// as it stretches wall time: what cost tests compare.

#include <time.h>

#include <chrono>

namespace nimbo::testing {

inline std::chrono::nanoseconds thread_cpu_time() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace nimbo::testing
