#include "server/utils/http/cancellable_lock.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "server/utils/paths/folder_lock.h"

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

// /tmp whatever TMPDIR says: processes with private temporary folders must meet each other's locks.
std::string machine_lock_path(const std::string& name) { return "/tmp/nimbarid-" + name + ".lock"; }

std::optional<UniqueFd> lock_file_unless_cancelled(const std::string& name, const CancelToken& cancel) {
    const std::string path = machine_lock_path(name);
    for (;;) {
        auto [state, fd] = try_lock_file(path);
        if (state == FileLock::Unavailable || state == FileLock::Foreign) return UniqueFd();
        if (cancel.should_abort()) return std::nullopt;
        if (state == FileLock::Held) return std::move(fd);
        std::this_thread::sleep_for(kPoll);
    }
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
