#pragma once
// Runs one job per index on the calling thread and a few helpers, for work on
// thousands of independent items (GGUF headers, model-list rows) that a
// single thread would take long over.

#include <cstddef>
#include <functional>

namespace nimbo::utils {

// Calls work(i) once for every i below count, in no fixed order, on the
// calling thread and up to three helper threads: one helper per full
// `per_thread` items, never more than half the cores. Returns when every call
// has returned. A call that throws ends nothing else; the first exception is
// rethrown once all calls are done.
void parallel_for(size_t count, size_t per_thread, const std::function<void(size_t)>& work);

}  // namespace nimbo::utils
