#include "server/utils/cancellable_lock.h"

#include <chrono>
#include <thread>

namespace nimbo::utils {

bool lock_unless_cancelled(std::unique_lock<std::mutex>& lock, const CancelToken& cancel) {
    while (!lock.try_lock()) {
        if (cancel.should_abort()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!cancel.should_abort()) return true;
    lock.unlock();
    return false;
}

}  // namespace nimbo::utils
