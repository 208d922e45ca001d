// The backend watchdog and the activity accounting of WrappedServer.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "server/backends/wrapped_server.h"
#include "server/utils/log/log.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace {

using Clock = std::chrono::steady_clock;

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

bool env_flag(const char* name, bool fallback) {
    const std::string text = utils::to_lower(env_text(name));
    if (text.empty()) return fallback;
    if (text == "0" || text == "false" || text == "off" || text == "no") return false;
    if (text == "1" || text == "true" || text == "on" || text == "yes") return true;
    return fallback;
}

int32_t env_int(const char* name, int32_t fallback, int32_t lower_bound) {
    const std::string text = env_text(name);
    if (text.empty()) return fallback;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return fallback;
    return std::max(static_cast<int32_t>(value), lower_bound);
}

void decrement_floor_zero(std::atomic<int32_t>& counter, bool* reached_zero = nullptr) {
    const int32_t before = counter.fetch_sub(1);
    if (before <= 1) counter = 0;
    if (reached_zero) *reached_zero = before <= 1;
}

}  // namespace

bool watchdog_enabled_from_env() { return env_flag("NIMBARI_BACKEND_WATCHDOG", true); }

WatchdogSettings watchdog_settings_from_env() {
    return {.grace_seconds = env_int("NIMBARI_BACKEND_WATCHDOG_GRACE_SECONDS", 90, 10),
            .poll_seconds = env_int("NIMBARI_BACKEND_WATCHDOG_POLL_SECONDS", 5, 1),
            .probe_timeout_seconds = env_int("NIMBARI_BACKEND_WATCHDOG_PROBE_TIMEOUT_SECONDS", 2, 1),
            .max_failures = env_int("NIMBARI_BACKEND_WATCHDOG_MAX_FAILURES", 3, 1)};
}

// --- Activity -------------------------------------------------------------

BackendActivityScope::BackendActivityScope(WrappedServer& server, int32_t kind) : server_(&server), kind_(kind) {
    server_->active_requests_.fetch_add(1);
    if (kind_ == kStreaming)
        server_->active_streaming_.fetch_add(1);
    else
        server_->active_non_streaming_.fetch_add(1);
    server_->note_progress();
}

BackendActivityScope::~BackendActivityScope() {
    server_->note_progress();
    decrement_floor_zero(server_->active_requests_);
    if (kind_ == kStreaming) {
        bool last_stream = false;
        decrement_floor_zero(server_->active_streaming_, &last_stream);
        if (last_stream) server_->set_streaming_active(false);
    } else {
        decrement_floor_zero(server_->active_non_streaming_);
    }
    // No wake-up either: the watchdog looks at the counts only at its deadline.
}

// No wake-up: the watchdog's wait ends only at its deadline or on stop, so
// waking it for every streamed chunk would cost a thread switch and nothing else.
void WrappedServer::note_progress() { note_progress(Clock::now()); }

void WrappedServer::note_progress(Clock::time_point at) {
    last_progress_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
}

Clock::time_point WrappedServer::last_progress() const {
    return Clock::time_point(Clock::duration(last_progress_.load(std::memory_order_relaxed)));
}

void WrappedServer::note_output(Clock::time_point at) {
    last_output_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
}

bool WrappedServer::silent_since(Clock::time_point since) const {
    return last_output_.load(std::memory_order_relaxed) <= since.time_since_epoch().count();
}

// --- Start, stop, reset ---------------------------------------------------

void WrappedServer::start_backend_watchdog(const WatchdogConfig& config) {
    std::string path = config.health_path;
    if (!path.empty() && path.front() != '/') path.insert(path.begin(), '/');
    {
        std::lock_guard<std::mutex> lock(watchdog_mutex_);
        watchdog_health_path_ = path;
        watchdog_enabled_ = config.enabled;
        watchdog_streaming_ = config.watch_streaming;
    }
    const bool on = watchdog_enabled_from_env() && config.enabled;
    watchdog_watches_streams_ = on && config.watch_streaming;
    if (!on) {
        LOG_INFO("BackendWatchdog") << server_name_ << " watchdog disabled";
        return;
    }
    // A thread that ended after a reset is joined, so a restart watches the new child.
    if (watchdog_reset_ && watchdog_running_) stop_watchdog_thread();
    bool expected = false;
    if (!watchdog_running_.compare_exchange_strong(expected, true)) {
        watchdog_cv_.notify_all();
        return;
    }
    watchdog_reset_ = false;
    watchdog_stop_ = false;
    active_requests_ = 0;
    active_streaming_ = 0;
    active_non_streaming_ = 0;
    {
        std::lock_guard<std::mutex> lock(watchdog_mutex_);
        reset_reason_.clear();
        reset_child_errors_.clear();
    }
    note_progress();
    // A thread left joinable by a reset is joined before its successor starts.
    watchdog_thread_.join();
    watchdog_thread_ = utils::WorkerThread([this] { watchdog_loop(); });
    LOG_INFO("BackendWatchdog") << "Started watchdog for " << server_name_ << " using " << base_url() << path
                                << " (streaming=" << (config.watch_streaming ? "on" : "off") << ", non_streaming=on)";
}

void WrappedServer::stop_watchdog_thread() {
    watchdog_stop_ = true;
    watchdog_cv_.notify_all();
    // On the loop's own thread the next start or the destructor joins it.
    watchdog_thread_.join();
    watchdog_running_ = false;
}

void WrappedServer::request_backend_reset_from_watchdog(const std::string& reason) {
    if (watchdog_reset_.exchange(true)) return;
    {
        std::lock_guard<std::mutex> lock(watchdog_mutex_);
        reset_reason_ = reason;
    }
    std::unique_ptr<ServerProcess> process;
    {
        std::lock_guard<std::mutex> lock(process_mutex_);
        child_port_ = 0;
        child_host_ = "127.0.0.1";
        process = std::move(child_process_);
    }
    if (process) {
        LOG_ERROR("BackendWatchdog") << server_name_ << " backend marked unavailable: " << reason
                                     << "; stopping backend process PID " << process->process_id();
        process->stop();
        // Why it stopped working may be in its own error lines, which the client
        // is to hear too; its other lines tell only what it was doing.
        std::string errors = process->error_summary(utils::WithoutErrorLines::Nothing);
        std::lock_guard<std::mutex> lock(watchdog_mutex_);
        reset_child_errors_ = std::move(errors);
    } else {
        LOG_ERROR("BackendWatchdog") << server_name_ << " backend marked unavailable: " << reason
                                     << "; no process to stop";
    }
    release_reserved_port();
    watchdog_cv_.notify_all();
}

// --- The loop -------------------------------------------------------------

void WrappedServer::watchdog_loop() {
    const WatchdogSettings settings = watchdog_settings_from_env();
    int failures = 0;
    while (!watchdog_stop_) {
        std::unique_lock<std::mutex> lock(watchdog_mutex_);
        const auto deadline = Clock::now() + std::chrono::seconds(settings.poll_seconds);
        watchdog_cv_.wait_until(lock, deadline, [&] { return watchdog_stop_.load() || Clock::now() >= deadline; });
        if (watchdog_stop_ || watchdog_reset_) return;
        if (exited_child_held()) {
            lock.unlock();
            request_backend_reset_from_watchdog("backend process exited while watchdog was active");
            return;
        }
        const bool watched = active_non_streaming_ >= 1 || (active_streaming_ >= 1 && watchdog_streaming_);
        const auto stalled = Clock::now() - last_progress();
        if (active_requests_ < 1 || !watchdog_enabled_ || watchdog_health_path_.empty() || !watched ||
            stalled < std::chrono::seconds(settings.grace_seconds)) {
            failures = 0;
            continue;
        }
        const std::string path = watchdog_health_path_;
        lock.unlock();
        if (!child_running()) {
            request_backend_reset_from_watchdog("backend process exited during an active request");
            return;
        }
        if (utils::HttpClient::is_reachable(base_url() + path, settings.probe_timeout_seconds, utils::PlainHttpOnly)) {
            note_progress();
            failures = 0;
            continue;
        }
        ++failures;
        LOG_WARNING("BackendWatchdog") << server_name_ << " health probe failed " << failures << "/"
                                       << settings.max_failures << " after "
                                       << std::chrono::duration_cast<std::chrono::seconds>(stalled).count()
                                       << "s without observable progress";
        if (failures >= settings.max_failures) {
            request_backend_reset_from_watchdog("health endpoint did not respond after " +
                                                std::to_string(settings.max_failures) +
                                                " consecutive probes while a request was active");
            return;
        }
    }
}

}  // namespace nimbo
