/*
 * Threads share one atomic counter and each claims the next index when free, so a slow item holds
 * up only the thread running it.
 */
#include "server/utils/lifetime/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "server/utils/lifetime/worker_thread.h"

namespace nimbo::utils {

void parallel_for(size_t count, size_t per_thread, const std::function<void(size_t)>& work) {
    std::atomic<size_t> next{0};
    std::mutex thrown_mutex;
    std::exception_ptr thrown;
    const auto run = [&] {
        // fetch_add gives each index to one thread; a claim at or past count ends that thread's
        // loop.
        for (size_t i; (i = next.fetch_add(1)) < count;) {
            try {
                work(i);
            } catch (...) {
                std::lock_guard lock(thrown_mutex);
                if (!thrown) thrown = std::current_exception();
            }
        }
    };
    // 250 items at 100 per thread want 2 helpers, 99 want none; a per_thread of 0 counts as 1.
    const size_t wanted = std::min(count / std::max<size_t>(per_thread, 1), size_t{3});
    // Read once: the library reads /sys for it at every call.
    static const size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    const size_t helpers = wanted == 0 ? 0 : std::min(wanted, hardware / 2);
    std::vector<WorkerThread> threads;
    threads.reserve(helpers);
    for (size_t t = 0; t < helpers; ++t) {
        try {
            threads.emplace_back(run);
        } catch (const std::system_error&) {
            break;  // fewer helpers; the calling thread still does every item left
        }
    }
    run();
    // Helpers hold references to this frame's locals; once joined, `thrown` can be read without
    // the lock.
    for (WorkerThread& thread : threads) thread.join();
    if (thrown) std::rethrow_exception(thrown);
}

}  // namespace nimbo::utils
