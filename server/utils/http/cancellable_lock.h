#pragma once
// Waiting for a mutex that another long task holds (a download of the same
// repository, an install of the same backend), or out a retry's back-off,
// while the waiter's own cancellation input can still end the wait.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "server/utils/http/http_client.h"
#include "server/utils/lifetime/unique_fd.h"

namespace nimbo::utils {

// Takes the lock's (deferred, unowned) mutex, asking `cancel` every 50 ms
// while another holder has it. False, with the mutex not held, once `cancel`
// asks to stop, also when it asks right after the mutex was taken.
bool lock_unless_cancelled(std::unique_lock<std::mutex>& lock, const CancelToken& cancel);

// Holds the machine-wide lock file /tmp/nimbarid-<name>.lock (against other
// processes, such as a second server on the same model cache, and other
// threads of this one), asking `cancel` every 50 ms while another holds it.
// nullopt, holding nothing, once `cancel` asks to stop; an empty descriptor
// when no lock file can be made there, so that nothing is waited for.
std::optional<UniqueFd> lock_file_unless_cancelled(const std::string& name, const CancelToken& cancel);
// That lock file's path.
std::string machine_lock_path(const std::string& name);

// Sleeps for `duration`, asking `cancel` and the process's shutdown flag
// (HttpClient::shutdown_requested) every 50 ms. False as soon as either asks
// to stop: a back-off of minutes must not hold up a cancel or an exit.
bool sleep_unless_cancelled(std::chrono::milliseconds duration, const CancelToken& cancel);

}  // namespace nimbo::utils
