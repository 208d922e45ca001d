/*
 * Runs model synchronization as numbered generations on one worker thread. A request fills the
 * pending targets and sets the running flag under the state mutex; the worker then alternates
 * between checking targets and downloading those with updates until a pass finds nothing left.
 * Completion stores a status snapshot under the generation's id and wakes the waiters, which share
 * one condition variable with the worker. Results gather in member lists that are reset when the
 * next generation starts, so older outcomes can be read only from the snapshots. Methods ending in
 * _locked expect the caller to hold the state mutex.
 */
#include "server/models/sync/sync_service.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <utility>

#include "server/config/runtime_config.h"
#include "server/models/store/store.h"
#include "server/utils/log/log.h"

namespace nimbo::models {
namespace {

constexpr const char* kTag = "ModelManager";
// Bounds the finished statuses kept in memory. Once an id has been dropped, status_for answers
// "not_found" for it.
constexpr size_t kKeptStatuses = 32;

bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

void remove(std::vector<std::string>& list, const std::string& name) {
    list.erase(std::remove(list.begin(), list.end(), name), list.end());
}

// Keeps the list free of duplicates when a later pass of the same generation reports a model
// again.
void append_once(std::vector<std::string>& list, const std::string& name) {
    if (!contains(list, name)) list.push_back(name);
}

}  // namespace

// Records a failed status when run_generation is left by anything but its own
// completion, so that no waiter waits for a generation that will never end.
class SyncService::GenerationGuard {
public:
    explicit GenerationGuard(SyncService& service) : service_(service) {}
    ~GenerationGuard() {
        if (!armed_) return;
        // The guard takes the mutex itself, so it must be disarmed or destroyed while this thread
        // does not hold it; std::mutex cannot be locked twice by one thread.
        std::lock_guard lock(service_.state_mutex_);
        service_.running_ = false;
        service_.active_targets_.clear();
        service_.current_model_.clear();
        service_.progress_ = {};
        service_.completed_sync_id_ = service_.sync_id_;
        service_.finished_statuses_[service_.sync_id_] = {{"status", "failed"},
                                                          {"sync_id", service_.sync_id_},
                                                          {"completed_sync_id", service_.sync_id_},
                                                          {"already_in_progress", false},
                                                          {"terminal_error", "Sync worker terminated unexpectedly"}};
        service_.end_cancellation_locked();
        service_.state_changed_.notify_all();
    }
    GenerationGuard(const GenerationGuard&) = delete;
    GenerationGuard& operator=(const GenerationGuard&) = delete;
    // Called once complete_locked has run; an armed guard would replace the recorded status with
    // the failed one.
    void disarm() { armed_ = false; }

private:
    SyncService& service_;
    bool armed_ = true;
};

SyncService::SyncService(SyncServiceHooks hooks)
    : check_updates_hook_(std::move(hooks.check_updates)),
      sync_model_hook_(std::move(hooks.sync_model)),
      store_(hooks.store),
      on_step_(std::move(hooks.on_step)) {
    // Started in the body, when the hooks and the store pointer are already set, because the loop
    // may use them at once.
    worker_ = utils::WorkerThread([this] { worker_loop(); });
}

SyncService::~SyncService() {
    {
        std::lock_guard lock(state_mutex_);
        // Set under the lock, so the worker cannot miss it between testing the flag and starting
        // to wait. It also makes end_cancellation_locked keep the cancellation standing until the
        // worker is gone.
        stop_requested_ = true;
        cancel_requested_ = true;
    }
    cancel_flag_ = true;
    state_changed_.notify_all();
    // The worker uses the members through this, so it has to end before they are destroyed.
    worker_.join();
}

std::string SyncService::scoped_name(const std::string& name) const { return store_->resolve_name(name); }

std::string SyncService::display_name(const std::string& scoped) const { return store_->display_name(scoped); }

void SyncService::report_step(const std::string& step) const {
    if (on_step_) on_step_(step);
}

bool SyncService::auto_update_enabled(const ModelInfo& model) {
    // A value on the model wins even when it is false: a model with false is not updated although
    // the setting is true.
    if (model.auto_update) return *model.auto_update;
    const RuntimeConfig* config = RuntimeConfig::instance();
    return config && config->auto_update_models();
}

UpdateScanResult SyncService::check_updates(const std::vector<std::string>& targets) {
    // Dry runs check on the caller's thread while the worker may be checking too; this lock makes
    // them take turns.
    std::lock_guard lock(check_mutex_);
    return check_updates_hook_(targets);
}

// --- Requests ------------------------------------------------------------------------------------

bool SyncService::is_target_covered_locked(const std::string& name) const {
    // Failed models are deliberately absent from the test, so a model that failed earlier in the
    // generation can be requested again.
    return active_targets_.count(name) || contains(models_updated_, name) || contains(models_up_to_date_, name);
}

SyncEnqueueResult SyncService::enqueue(const std::vector<std::string>& targets, bool attach_if_running) {
    // Names are resolved before the state lock: a stale store recomposes here.
    struct Target {
        std::string requested, scoped, display;
    };
    std::vector<Target> named;
    for (const std::string& target : targets) {
        std::string scoped = scoped_name(target);
        std::string display = display_name(scoped);
        named.push_back({target, std::move(scoped), std::move(display)});
    }

    std::lock_guard lock(state_mutex_);
    if (running_) {
        LOG_INFO(kTag) << "Sync requested while a model synchronization is already in progress. Enqueueing targets.";
        // An attaching caller only receives the running id; its targets are not added, even if the
        // generation does not cover them.
        if (!attach_if_running) {
            // Picked up by full_check at the start of the next pass; run_generation does not
            // complete while this flag is set.
            if (named.empty()) full_sync_requested_ = true;
            // The requested, scoped and display spellings are all tested, as the lists may hold
            // the model under a different one than the caller used. The pending set stores the
            // display name, which also merges two spellings of the same model.
            for (const Target& target : named)
                if (!is_target_covered_locked(target.requested) && !is_target_covered_locked(target.scoped) &&
                    !is_target_covered_locked(target.display))
                    pending_targets_.insert(target.display);
        }
        return {.already_in_progress = true, .sync_id = sync_id_};
    }
    // The first generation gets id 1, which leaves 0 free to mean the latest one in status_for.
    ++sync_id_;
    running_ = true;
    full_sync_requested_ = named.empty();
    // A cancellation requested while nothing was running is cleared here, so it does not affect
    // the new generation.
    cancel_requested_ = false;
    cancel_flag_ = false;
    active_targets_.clear();
    pending_targets_.clear();
    // These lists still describe the previous generation, whose outcome is already stored in
    // finished_statuses_.
    models_updated_.clear();
    models_up_to_date_.clear();
    failed_models_.clear();
    terminal_error_.clear();
    checked_count_ = 0;
    for (const Target& target : named) pending_targets_.insert(target.display);
    state_changed_.notify_all();
    return {.already_in_progress = false, .sync_id = sync_id_};
}

nlohmann::json SyncService::sync(const std::vector<std::string>& targets, const SyncOptions& options) {
    // Blocks until the generation is finished. If the request joined a running one, the answer
    // covers that whole generation and not just these targets.
    if (!options.dry_run) return wait_for(enqueue(targets, options.attach_if_running).sync_id);

    LOG_INFO(kTag) << "Checking models for sync/update (dry-run)...";
    const UpdateScanResult result = check_updates(targets);
    std::map<std::string, std::string> failed = result.failed;
    // The scan's own failures keep their reason. This loop adds named targets that are not
    // downloaded or that the store lookup rejects by throwing.
    for (const std::string& name : targets) {
        const std::string scoped = scoped_name(name);
        if (failed.count(display_name(scoped)) || failed.count(name)) continue;
        try {
            if (!store_->get(scoped)->downloaded) failed[name] = "Model is not downloaded";
        } catch (const std::exception&) {
            failed[name] = "Model not found or registered";
        }
    }
    const nlohmann::json live = status_for(0);
    const bool in_progress = live.value("already_in_progress", false);
    // A running generation takes precedence over the result of this check. Failed models are not
    // part of checked_count: 2 updates, 3 up to date and 1 failed give 5 checked and the status
    // "failed". Here the updates are those available, since nothing has been downloaded.
    return {{"status", in_progress ? "in_progress" : (failed.empty() ? "success" : "failed")},
            {"dry_run", true},
            {"already_in_progress", in_progress},
            {"sync_id", live.value("sync_id", uint64_t{0})},
            {"completed_sync_id", live.value("completed_sync_id", uint64_t{0})},
            {"checked_count", static_cast<int64_t>(result.updates.size() + result.up_to_date.size())},
            {"updated_count", result.updates.size()},
            {"models_updated", result.updates},
            {"models_up_to_date", result.up_to_date},
            {"failed_models", failed}};
}

nlohmann::json SyncService::status_for(uint64_t sync_id) const {
    std::lock_guard lock(state_mutex_);
    // A running generation has no stored status yet, so its answer is built from the live members.
    if (sync_id == 0 || (running_ && sync_id == sync_id_)) return status_json_locked();
    if (const auto it = finished_statuses_.find(sync_id); it != finished_statuses_.end()) return it->second;
    return {{"status", "not_found"},
            {"sync_id", sync_id},
            {"completed_sync_id", completed_sync_id_},
            {"already_in_progress", false}};
}

nlohmann::json SyncService::wait_for(uint64_t sync_id) const {
    std::unique_lock lock(state_mutex_);
    // Waiting for id 4 blocks while completed_sync_id_ is 3 and ends when it becomes 4 with
    // running_ false. If generation 5 starts before this thread wakes, sync_id_ is greater than 4
    // and the wait still ends. The exit flag covers a generation abandoned at a stop.
    state_changed_.wait(lock, [this, sync_id] {
        return worker_exited_ || (completed_sync_id_ >= sync_id && (!running_ || sync_id_ > sync_id));
    });
    if (worker_exited_ && completed_sync_id_ < sync_id)
        LOG_WARNING(kTag) << "Waited for sync generation " << sync_id << " after the worker exited.";
    // The stored status is preferred because the live members may already belong to a newer
    // generation.
    if (const auto it = finished_statuses_.find(sync_id); it != finished_statuses_.end()) return it->second;
    return status_json_locked();
}

void SyncService::wait_until_idle() const {
    std::unique_lock lock(state_mutex_);
    // Tested again after each wake-up, so a generation started before this thread gets the lock is
    // waited for as well.
    while (running_) {
        // Once the worker has gone nothing resets running_, and waiting on would hang.
        if (worker_exited_) {
            LOG_WARNING(kTag) << "Sync reported idle because the worker exited with a generation still running.";
            return;
        }
        state_changed_.wait(lock);
    }
}

void SyncService::request_cancel() {
    std::lock_guard lock(state_mutex_);
    // Two flags serve two readers: progress_report reads this one under the mutex, while the
    // atomic one is handed to the transfer in its cancel token and can be read without the lock.
    cancel_requested_ = true;
    cancel_flag_ = true;
}

bool SyncService::cancel_requested() const {
    std::lock_guard lock(state_mutex_);
    return cancel_requested_;
}

// --- The worker ----------------------------------------------------------------------------------

void SyncService::worker_loop() {
    std::unique_lock lock(state_mutex_);
    for (;;) {
        // Stop before running: a generation not yet taken up is abandoned at a stop.
        if (stop_requested_) {
            worker_exited_ = true;
            state_changed_.notify_all();
            return;
        }
        if (running_) {
            // Released because run_generation takes the mutex itself and runs hooks that may last
            // long. By the time it returns, running_ has been reset by complete_locked or by the
            // guard.
            lock.unlock();
            try {
                run_generation();
            } catch (...) {
                // The guard has recorded the generation as failed; wait for the next one.
            }
            // With the lock held again the flags are tested before any wait, so a request made in
            // between is not lost.
            lock.lock();
            continue;
        }
        state_changed_.wait(lock);
    }
}

void SyncService::run_generation() {
    GenerationGuard guard(*this);
    // Remembers check results by scoped name across the passes of this generation, so a model
    // covered by the full check is not scanned a second time.
    std::unordered_map<std::string, ModelSyncState> states;
    try {
        for (;;) {
            full_check(states);
            std::vector<std::string> targets;
            {
                std::lock_guard lock(state_mutex_);
                // Taken as a batch. Targets enqueued from here on stay in the pending set and are
                // handled by the next pass.
                targets.assign(pending_targets_.begin(), pending_targets_.end());
                pending_targets_.clear();
            }
            std::vector<std::string> sync_list;
            for (const std::string& target : targets) check_target(target, states, sync_list);
            if (sync_list.empty()) {
                std::lock_guard lock(state_mutex_);
                // The test and the completion share one lock with enqueue. A request therefore
                // either is seen here and causes another pass, or finds running_ false and starts
                // a new generation.
                if (full_sync_requested_ || !pending_targets_.empty()) continue;
                complete_locked();
                guard.disarm();
                return;
            }
            // A failed download is recorded by sync_one and does not stop the others.
            for (const std::string& name : sync_list) sync_one(name);
        }
    } catch (const std::exception& e) {
        // Reached mainly through the full check, since check_target and sync_one catch the
        // standard exceptions of single models. Results gathered so far stay in the status next to
        // the terminal error.
        LOG_ERROR(kTag) << "Terminal error in model synchronization: " << e.what();
        std::lock_guard lock(state_mutex_);
        terminal_error_ = e.what();
        complete_locked();
        guard.disarm();
    }
}

void SyncService::full_check(std::unordered_map<std::string, ModelSyncState>& states) {
    {
        std::lock_guard lock(state_mutex_);
        if (!full_sync_requested_) return;
        // Cleared before the scan, so a full request that arrives while it runs causes another
        // one.
        full_sync_requested_ = false;
    }
    LOG_INFO(kTag) << "Checking all models for sync/update...";
    const UpdateScanResult result = check_updates({});
    std::map<std::string, std::string> scoped;
    for (const auto& [name, reason] : result.failed) scoped[name] = scoped_name(name);
    for (const std::string& name : result.updates) scoped[name] = scoped_name(name);
    for (const std::string& name : result.up_to_date) scoped[name] = scoped_name(name);

    // Collects the names to report, since the step hook must run after the state lock is released.
    std::vector<std::string> noted;
    {
        std::lock_guard lock(state_mutex_);
        for (const auto& [name, reason] : result.failed) {
            // A model already updated in this generation keeps that outcome, whatever a later scan
            // says; the two loops below do the same.
            if (contains(models_updated_, name)) continue;
            states[scoped[name]] = ModelSyncState::Failed;
            noted.push_back(scoped[name]);
            failed_models_[name] = reason;
            remove(models_up_to_date_, name);
        }
        for (const std::string& name : result.updates) {
            if (contains(models_updated_, name)) continue;
            states[scoped[name]] = ModelSyncState::UpdateAvailable;
            noted.push_back(scoped[name]);
            // Each branch takes the name out of the outcomes it no longer has, so a repeated scan
            // can move a model from one list to another.
            remove(models_up_to_date_, name);
            failed_models_.erase(name);
            // Nothing is downloaded here. run_generation takes the pending names right afterwards,
            // and check_target finds their state known and puts them on the sync list.
            if (!active_targets_.count(name)) pending_targets_.insert(name);
        }
        for (const std::string& name : result.up_to_date) {
            if (contains(models_updated_, name)) continue;
            states[scoped[name]] = ModelSyncState::UpToDate;
            noted.push_back(scoped[name]);
            failed_models_.erase(name);
            append_once(models_up_to_date_, name);
        }
        // Unlike in a dry run, failed models count here: a first scan with 1 failed, 2 updates and
        // 3 up to date gives 6, and a further target checked on its own without failure makes it
        // 7.
        checked_count_ = static_cast<int32_t>(states.size());
    }
    for (const std::string& name : noted) report_step("check_model:" + name);
    report_step("full_check_done");
}

void SyncService::check_target(const std::string& target, std::unordered_map<std::string, ModelSyncState>& states,
                               std::vector<std::string>& sync_list) {
    // Starts as the raw target so that the handler below has a key for states even when resolving
    // the name throws.
    std::string scoped = target;
    try {
        scoped = scoped_name(target);
        const std::string display = display_name(scoped);
        {
            std::lock_guard lock(state_mutex_);
            if (is_target_covered_locked(display)) return;
        }
        report_step("check_model:" + scoped);
        // The lookup may throw, which the handler records as a failure of this one target.
        const bool downloaded = store_->get(scoped)->downloaded;
        if (!downloaded) {
            std::lock_guard lock(state_mutex_);
            failed_models_[display] = "Model is not downloaded";
            states[scoped] = ModelSyncState::Failed;
            return;
        }
        // A known state spares a second scan. Only an available update leads to work; the other
        // states have their outcome recorded already.
        if (const auto known = states.find(scoped); known != states.end()) {
            if (known->second == ModelSyncState::UpdateAvailable) sync_list.push_back(display);
            return;
        }
        const UpdateScanResult result = check_updates({display});
        {
            std::lock_guard lock(state_mutex_);
            if (const auto failed = result.failed.find(display); failed != result.failed.end()) {
                failed_models_[display] = failed->second;
                states[scoped] = ModelSyncState::Failed;
            } else if (!result.updates.empty()) {
                sync_list.push_back(display);
                states[scoped] = ModelSyncState::UpdateAvailable;
                ++checked_count_;
            } else if (contains(result.up_to_date, display)) {
                append_once(models_up_to_date_, display);
                states[scoped] = ModelSyncState::UpToDate;
                ++checked_count_;
            } else {
                failed_models_[display] = "Model is not eligible for remote registry update checks";
                states[scoped] = ModelSyncState::Failed;
            }
        }
        report_step("target_check_done:" + scoped);
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(state_mutex_);
            // Stored under the name as given, because the display name may not have been resolved
            // when the exception was thrown.
            failed_models_[target] = e.what();
            states[scoped] = ModelSyncState::Failed;
        }
        report_step("target_check_done:" + scoped);
    }
}

void SyncService::sync_one(const std::string& name) {
    {
        std::lock_guard lock(state_mutex_);
        // While the name is active, enqueue treats it as covered and does not queue it again.
        active_targets_.insert(name);
    }
    LOG_INFO(kTag) << "Syncing model: " << name;
    try {
        sync_model_hook_(
            name, nlohmann::json::object(), false,
            [this, name](const DownloadProgress& report) { return progress_report(name, report); },
            utils::CancelToken{.cancelled = &cancel_flag_});
        std::lock_guard lock(state_mutex_);
        active_targets_.erase(name);
        models_updated_.push_back(name);
    } catch (const std::exception& e) {
        LOG_ERROR(kTag) << "Failed to sync model " << name << ": " << e.what();
        std::lock_guard lock(state_mutex_);
        active_targets_.erase(name);
        // The name is now neither active nor updated, so a new request during this generation is
        // accepted, finds the state still at UpdateAvailable and tries the download again.
        failed_models_[name] = e.what();
    }
}

bool SyncService::progress_report(const std::string& name, const DownloadProgress& report) {
    std::lock_guard lock(state_mutex_);
    // Once a cancellation is requested the answer is false, and the last recorded progress stays
    // as it was.
    if (cancel_requested_) return false;
    current_model_ = name;
    progress_ = {.file = report.file,
                 .file_index = report.file_index,
                 .total_files = report.total_files,
                 .bytes_downloaded = report.bytes_downloaded,
                 .bytes_total = report.bytes_total,
                 .percent = report.percent};
    return true;
}

void SyncService::complete_locked() {
    // The order matters: running_ and completed_sync_id_ change before the status is built, or the
    // stored copy would say "in_progress".
    running_ = false;
    active_targets_.clear();
    current_model_.clear();
    progress_ = {};
    completed_sync_id_ = sync_id_;
    // The map is ordered by id, so trimming from the front drops the oldest: storing id 33 next to
    // 1 to 32 removes id 1.
    finished_statuses_[sync_id_] = status_json_locked();
    while (finished_statuses_.size() > kKeptStatuses) finished_statuses_.erase(finished_statuses_.begin());
    // Logged before the cancellation is ended, because the log text depends on cancel_requested_.
    log_outcome_locked();
    end_cancellation_locked();
    state_changed_.notify_all();
}

// A cancellation ends with its generation: left standing, it would make every
// later update check skip its repositories and report nothing checked as
// success. During a stop it stays, so the stop's checks end early too.
void SyncService::end_cancellation_locked() {
    if (stop_requested_) return;
    cancel_requested_ = false;
    cancel_flag_ = false;
}

// --- Status --------------------------------------------------------------------------------------

nlohmann::json SyncService::status_json_locked() const {
    // Stays "idle" when nothing was checked and nothing failed, as after a full check that found
    // no models. One failure outweighs successes: 3 updated and 1 failed give "failed".
    std::string status = "idle";
    if (running_)
        status = "in_progress";
    else if (!terminal_error_.empty() || !failed_models_.empty())
        status = "failed";
    else if (checked_count_ > 0)
        status = "success";
    nlohmann::json out = {{"status", status},
                          {"sync_id", sync_id_},
                          {"completed_sync_id", completed_sync_id_},
                          {"already_in_progress", running_},
                          {"is_full_sync", full_sync_requested_},
                          {"active_targets", active_targets_},
                          {"pending_targets", pending_targets_},
                          {"completed_targets", models_updated_},
                          {"models_updated", models_updated_},
                          {"models_up_to_date", models_up_to_date_},
                          {"failed_models", failed_models_},
                          {"terminal_error", terminal_error_},
                          {"checked_count", checked_count_},
                          {"updated_count", models_updated_.size()}};
    // Progress is present only during a run, so readers have to allow for its absence.
    if (running_)
        out["progress"] = {{"current_model", current_model_},
                           {"file", progress_.file},
                           {"file_index", progress_.file_index},
                           {"total_files", progress_.total_files},
                           {"bytes_downloaded", progress_.bytes_downloaded},
                           {"bytes_total", progress_.bytes_total},
                           {"percent", progress_.percent}};
    return out;
}

void SyncService::log_outcome_locked() const {
    std::ostringstream counts;
    counts << models_updated_.size() << " updated, " << models_up_to_date_.size() << " up to date, "
           << failed_models_.size() << " failed";
    // Tested first, so failures in a cancelled generation are logged as a cancellation and not as
    // a warning.
    if (cancel_requested_) {
        LOG_INFO(kTag) << "Model sync " << sync_id_ << " cancelled: " << counts.str();
    } else if (!failed_models_.empty() || !terminal_error_.empty()) {
        // Joins the failures with semicolons and puts the terminal error last, for example "a: x;
        // b: y; z".
        std::string details;
        for (const auto& [name, message] : failed_models_)
            details += (details.empty() ? "" : "; ") + name + ": " + message;
        if (!terminal_error_.empty()) details += (details.empty() ? "" : "; ") + terminal_error_;
        LOG_WARNING(kTag) << "Model sync " << sync_id_ << " finished with failures: " << counts.str() << " (" << details
                          << ")";
    } else {
        LOG_INFO(kTag) << "Model sync " << sync_id_ << " finished: " << counts.str();
    }
}

}  // namespace nimbo::models
