#pragma once
// The sync service keeps downloaded models current with their registries. It
// works in generations, each under a sync id counting up from 1: a generation
// checks a set of models (or every downloaded model) with the update scan,
// downloads the latest files of each model that has an update, and records
// its outcome. One worker thread runs the generations; callers start one, add
// models to the running one, read or wait for a generation's status, dry-run
// a check, or cancel. The model manager owns the one instance.
//
// Locks: check_mutex_ (held only while the update check hook runs), then
// state_mutex_ (never held while a hook runs), then the model store's lock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "nimbo/download_progress.h"
#include "server/models/artifacts/artifact_transfer.h"
#include "server/models/sync/update_scan.h"
#include "server/recipes/model_info.h"
#include "server/utils/http/http_client.h"
#include "server/utils/lifetime/worker_thread.h"

namespace nimbo::models {

class ModelStore;

struct SyncServiceHooks {
    // The update check over the named models; none means every downloaded model. Must be set.
    std::function<UpdateScanResult(const std::vector<std::string>&)> check_updates{};
    // Downloads the latest files of one model (name, options, do_not_upgrade,
    // progress, cancel); throws on failure. Must be set.
    std::function<void(const std::string&, const nlohmann::json&, bool, const DownloadProgressCallback&,
                       const utils::CancelToken&)>
        sync_model{};
    ModelStore* store = nullptr;  // name resolution and lookups
    // Observes the steps of a generation; may be empty.
    std::function<void(const std::string&)> on_step{};
};

// How a sync request runs.
struct SyncOptions {
    bool dry_run = false;            // checks at once and changes nothing
    bool attach_if_running = false;  // as enqueue takes it
};

struct SyncEnqueueResult {
    bool already_in_progress = false;  // the request joined a running generation
    uint64_t sync_id = 0;              // the generation that carries it
};

enum class ModelSyncState : int32_t { UpToDate = 0, UpdateAvailable = 1, Failed = 2 };

class SyncService {
public:
    // Starts the worker.
    explicit SyncService(SyncServiceHooks hooks);
    // Cancels, lets a running generation finish under the cancellation, and joins the worker.
    ~SyncService();
    SyncService(const SyncService&) = delete;
    SyncService& operator=(const SyncService&) = delete;

    // Starts a generation, or (attach_if_running false) adds the targets to the
    // running one; no targets means every downloaded model.
    SyncEnqueueResult enqueue(const std::vector<std::string>& targets, bool attach_if_running);
    // A dry run checks at once and changes nothing; otherwise enqueues and
    // answers the carrying generation's status once it has finished.
    nlohmann::json sync(const std::vector<std::string>& targets, const SyncOptions& options);
    // 0 is the latest; an id neither running nor recorded answers "not_found".
    nlohmann::json status_for(uint64_t sync_id) const;
    // The status of a generation enqueue returned, once it has finished.
    nlohmann::json wait_for(uint64_t sync_id) const;
    void wait_until_idle() const;
    // Stops the running generation's transfers and checks early; it still
    // completes, and the cancellation ends with it.
    void request_cancel();
    bool cancel_requested() const;
    // The check hook under check_mutex_: one update check at a time.
    UpdateScanResult check_updates(const std::vector<std::string>& targets);
    // The model's own auto_update, else the auto_update_models setting; false without a configuration.
    static bool auto_update_enabled(const ModelInfo& model);

private:
    struct SyncProgress {
        std::string file{};
        int32_t file_index = 0;
        int32_t total_files = 0;
        uint64_t bytes_downloaded = 0;
        uint64_t bytes_total = 0;
        int32_t percent = 0;
    };
    class GenerationGuard;

    void worker_loop();
    void run_generation();
    void full_check(std::unordered_map<std::string, ModelSyncState>& states);
    void check_target(const std::string& target, std::unordered_map<std::string, ModelSyncState>& states,
                      std::vector<std::string>& sync_list);
    void sync_one(const std::string& name);
    void complete_locked();
    void end_cancellation_locked();
    bool is_target_covered_locked(const std::string& name) const;
    bool progress_report(const std::string& name, const DownloadProgress& report);
    nlohmann::json status_json_locked() const;
    void log_outcome_locked() const;
    void report_step(const std::string& step) const;
    std::string scoped_name(const std::string& name) const;
    std::string display_name(const std::string& scoped) const;

    std::function<UpdateScanResult(const std::vector<std::string>&)> check_updates_hook_;
    std::function<void(const std::string&, const nlohmann::json&, bool, const DownloadProgressCallback&,
                       const utils::CancelToken&)>
        sync_model_hook_;
    ModelStore* store_;
    std::function<void(const std::string&)> on_step_;

    std::atomic<bool> cancel_flag_{false};
    mutable std::mutex state_mutex_;
    mutable std::condition_variable state_changed_;
    // Guarded by state_mutex_.
    bool running_ = false;
    bool stop_requested_ = false;
    bool worker_exited_ = false;
    bool full_sync_requested_ = false;
    bool cancel_requested_ = false;
    uint64_t sync_id_ = 0;
    uint64_t completed_sync_id_ = 0;
    std::map<uint64_t, nlohmann::json> finished_statuses_;  // at most kKeptStatuses
    std::set<std::string> active_targets_;
    std::set<std::string> pending_targets_;
    std::vector<std::string> models_updated_;
    std::vector<std::string> models_up_to_date_;
    std::map<std::string, std::string> failed_models_;
    int32_t checked_count_ = 0;
    std::string terminal_error_;
    std::string current_model_;
    SyncProgress progress_;

    std::mutex check_mutex_;
    utils::WorkerThread worker_;
};

}  // namespace nimbo::models
