#pragma once
// Waiting for a mutex that another long task holds (a download of the same
// repository, an install of the same backend), or out a retry's back-off,
// while the waiter's own cancellation input can still end the wait.

#include <chrono>
#include <mutex>

#include "server/utils/http/http_client.h"

namespace nimbo::utils {

// Takes the lock's (deferred, unowned) mutex, asking `cancel` every 50 ms
// while another holder has it. False, with the mutex not held, once `cancel`
// asks to stop, also when it asks right after the mutex was taken.
bool lock_unless_cancelled(std::unique_lock<std::mutex>& lock, const CancelToken& cancel);

// Sleeps for `duration`, asking `cancel` and the process's shutdown flag
// (HttpClient::shutdown_requested) every 50 ms. False as soon as either asks
// to stop: a back-off of minutes must not hold up a cancel or an exit.
bool sleep_unless_cancelled(std::chrono::milliseconds duration, const CancelToken& cancel);

}  // namespace nimbo::utils
