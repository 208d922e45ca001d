#pragma once
// The models of running jobs. A job runs its model steps in the router's
// exclusive session and may load models nobody else asked for; this state
// remembers, per job, which models were loaded (with their pinned flags) when
// the job first took the session and which ones the job loaded itself, so
// that an interrupted or removed job unloads its own models again and a
// resumed one loads them back.
//
// Concurrency: every hook runs on the job worker thread; state_mutex_ guards
// the map and the active job against any other caller. It is held for the
// bookkeeping only, during which the router is asked for its pins and
// canonical names (so state_mutex_ comes before the router's lock); waits,
// loads and unloads run without it.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/jobs/job_record.h"

namespace nimbo {

class Router;
class ModelManager;
struct ModelInfo;

namespace jobs {

struct JobModelState {
    // Every alive loaded model, with its pinned flag, when the job first took the slot.
    std::map<std::string, bool> pins{};
    // Canonical name -> {"pid": n} for a model the job loaded (-1: no process
    // known), or {"options": {...}, "pinned": b} once the reconcile unloaded it.
    std::map<std::string, ojson> loaded{};
};

// Refuses load options a job may not give: backend arguments ("*_args",
// "merge_args") while an admin key is configured, unless the job's creator
// held admin authorization (a job carries no caller of its own). JobError 403
// with the load route's message.
struct JobAuthority {
    bool admin_key_configured = false;
    bool admin_authorized = false;  // the job's creator held admin authorization
};
void check_job_load_options(const nlohmann::json& options, const JobAuthority& authority);

// What a job's load step asks for.
struct JobLoad {
    const nlohmann::json& options;      // the step's load options
    std::optional<bool> pinned{};       // nothing: the standard choice
    const std::atomic<bool>* cancel{};  // the job's flag
};
// Loads the model as POST load does (both request flags, the standard
// residency) with the pinned choice and the job's flag. The router refuses
// options its backend cannot start with (ModelLoadRefusedException).
void load_model_for_job(Router& router, const std::string& name, const ModelInfo& info, const JobLoad& load);

class JobModelStates {
public:
    // Neither is owned; both outlive this object.
    JobModelStates(Router& router, ModelManager& models, bool admin_key_configured);
    JobModelStates(const JobModelStates&) = delete;
    JobModelStates& operator=(const JobModelStates&) = delete;

    // The router's exclusive session; on the job's first success the pins
    // snapshot is taken. False (nothing changed) when the wait was cancelled.
    bool acquire_exclusive_slot(const std::string& job_id, const std::atomic<bool>* cancel);
    void release_exclusive_slot();
    // Unloads the job's own models that still run in the recorded process,
    // except those the pins name (their pinned flags come back); their load
    // options are kept for restore.
    void reconcile_job_models(const std::string& job_id);
    // Loads back the reconciled models and the manifest's (model -> the
    // params of the job's load step) that the job has no record of, in name
    // order; a model running already is dropped from the records. False when
    // the flag stops it; manifest options pass check_job_load_options first.
    bool restore_job_models(const std::string& job_id, const ojson& manifest, bool admin_authorized,
                            const std::atomic<bool>* cancel);
    void forget_job(const std::string& job_id);

    // The bookkeeping of the load and unload steps for the job holding the
    // slot; nothing when none does. An empty name unloaded every model.
    void record_load(const std::string& name);
    void record_unload(const std::string& name);

    std::optional<JobModelState> state_of(const std::string& job_id) const;
    std::string active_job() const;

private:
    Router& router_;
    ModelManager& models_;
    const bool admin_key_configured_;
    mutable std::mutex state_mutex_;
    std::map<std::string, JobModelState> job_states_;  // guarded by state_mutex_
    std::string active_job_id_;                        // guarded by state_mutex_
};

}  // namespace jobs
}  // namespace nimbo
