#pragma once
// Waiting for a mutex that another long task holds (a download of the same
// repository, an install of the same backend) while the waiter's own
// cancellation input can still end the wait.

#include <mutex>

#include "server/utils/http_client.h"

namespace nimbo::utils {

// Takes the lock's (deferred, unowned) mutex, asking `cancel` every 50 ms
// while another holder has it. False, with the mutex not held, once `cancel`
// asks to stop, also when it asks right after the mutex was taken.
bool lock_unless_cancelled(std::unique_lock<std::mutex>& lock, const CancelToken& cancel);

}  // namespace nimbo::utils
