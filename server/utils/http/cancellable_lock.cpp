#include "server/utils/http/cancellable_lock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace nimbo::utils {

namespace {

constexpr std::chrono::milliseconds kPoll{50};

bool asked_to_stop(const CancelToken& cancel) { return HttpClient::shutdown_requested.load() || cancel.should_abort(); }

}  // namespace

bool lock_unless_cancelled(std::unique_lock<std::mutex>& lock, const CancelToken& cancel) {
    while (!lock.try_lock()) {
        if (cancel.should_abort()) return false;
        std::this_thread::sleep_for(kPoll);
    }
    if (!cancel.should_abort()) return true;
    lock.unlock();
    return false;
}

bool sleep_unless_cancelled(std::chrono::milliseconds duration, const CancelToken& cancel) {
    const auto until = std::chrono::steady_clock::now() + duration;
    for (;;) {
        if (asked_to_stop(cancel)) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPoll, until - now));
    }
}

}  // namespace nimbo::utils
