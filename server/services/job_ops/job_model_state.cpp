/*
 * Takes and gives back the router's exclusive session for a job and tracks which models that job
 * loaded. The first successful acquire creates the job's entry; record_load and record_unload then
 * edit the entry of the active job, so they take effect only between acquire and release.
 * reconcile_job_models replaces process ids by load options, restore_job_models turns options into
 * running models and process ids again, and forget_job ends the cycle. An entry can vanish while
 * the router loads or unloads without the lock, so it is looked up afresh afterwards.
 */
#include "server/services/job_ops/job_model_state.h"

#include <set>

#include <nlohmann/json.hpp>

#include "server/core/route_helpers.h"
#include "server/jobs/job_error.h"
#include "server/models/model_manager.h"
#include "server/recipes/model_info.h"
#include "server/router/router.h"
#include "server/services/job_ops/job_media_io.h"

namespace nimbo::jobs {

using json = nlohmann::json;

namespace {

// The router reads the flag only; its interface predates const flags.
std::atomic<bool>* flag(const std::atomic<bool>* cancel) { return const_cast<std::atomic<bool>*>(cancel); }

// The answer has three states: a missing or non-boolean "pinned", such as 1, gives nothing, which
// is not the same as false.
std::optional<bool> pinned_choice(const ojson& record) {
    if (record.is_object() && record.contains("pinned") && record["pinned"].is_boolean())
        return record["pinned"].get<bool>();
    return std::nullopt;
}

}  // namespace

void check_job_load_options(const json& options, const JobAuthority& authority) {
    if (authority.admin_key_configured && !authority.admin_authorized && requires_admin_authorization(options, nullptr))
        throw JobError(ErrorKind::AdminRequired,
                       "Admin authorization is required to change backend arguments or collection manifest sources");
}

// JobLoad holds its options by reference, so the caller's document has to live until this returns.
void load_model_for_job(Router& router, const std::string& name, const ModelInfo& info, const JobLoad& load) {
    router.load_model(
        name, info, models::RecipeOptions(info.recipe, load.options),
        {.do_not_upgrade = true, .reload_on_options_change = true, .pinned = load.pinned, .cancel = flag(load.cancel)});
}

JobModelStates::JobModelStates(Router& router, ModelManager& models, bool admin_key_configured)
    : router_(router), models_(models), admin_key_configured_(admin_key_configured) {}

bool JobModelStates::acquire_exclusive_slot(const std::string& job_id, const std::atomic<bool>* cancel) {
    // The wait comes before the mutex is taken; the other way round, state_of and active_job would
    // block as long as another holder keeps the session.
    if (!router_.acquire_exclusive_session(flag(cancel))) return false;
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Only the first acquire takes the snapshot. A later one would also list models this job had
    // loaded in between, and the reconcile would then spare them.
    if (!job_states_.contains(job_id)) job_states_[job_id].pins = router_.loaded_model_pins();
    active_job_id_ = job_id;
    return true;
}

void JobModelStates::release_exclusive_slot() {
    {
        // The id is cleared before the session is released. In the reverse order the next job
        // could take the session and set its id, only to have it wiped here.
        std::lock_guard<std::mutex> lock(state_mutex_);
        active_job_id_.clear();
    }
    router_.release_exclusive_session();
}

void JobModelStates::record_load(const std::string& name) {
    // Records are keyed by the canonical name, so a load under one name and an unload under
    // another meet in the same record.
    const std::string canonical = router_.resolve_model_name(name);
    const int32_t pid = router_.get_model_pid(name);
    std::lock_guard<std::mutex> lock(state_mutex_);
    const auto it = job_states_.find(active_job_id_);
    if (active_job_id_.empty() || it == job_states_.end()) return;
    // Replaces whatever was recorded before, including options kept by a reconcile: the model runs
    // again, so its process is what counts.
    it->second.loaded[canonical] = ojson{{"pid", pid}};
}

void JobModelStates::record_unload(const std::string& name) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    const auto it = job_states_.find(active_job_id_);
    if (active_job_id_.empty() || it == job_states_.end()) return;
    if (name.empty()) {
        it->second.loaded.clear();
    } else {
        it->second.loaded.erase(router_.resolve_model_name(name));
    }
}

void JobModelStates::reconcile_job_models(const std::string& job_id) {
    std::map<std::string, int32_t> running;
    std::map<std::string, bool> pins;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        const auto it = job_states_.find(job_id);
        if (it == job_states_.end()) return;
        // Records that hold options instead of a pid belong to models already unloaded, so a
        // second reconcile passes over them.
        for (const auto& [name, record] : it->second.loaded)
            if (record.is_object() && record.contains("pid")) running[name] = record["pid"].get<int32_t>();
        pins = it->second.pins;
    }
    if (running.empty()) return;
    const std::map<std::string, json> unloaded = router_.unload_job_models(running, pins);
    std::lock_guard<std::mutex> lock(state_mutex_);
    // The job may have been forgotten during the unload; indexing the map instead would bring its
    // entry back.
    const auto it = job_states_.find(job_id);
    if (it == job_states_.end()) return;
    // Only models the router reports as unloaded change their record; the others keep their pid.
    for (const auto& [name, record] : unloaded) it->second.loaded[name] = to_ordered(record);
}

bool JobModelStates::restore_job_models(const std::string& job_id, const ojson& manifest, bool admin_authorized,
                                        const std::atomic<bool>* cancel) {
    std::map<std::string, ojson> reload;
    std::set<std::string> known;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (const auto it = job_states_.find(job_id); it != job_states_.end()) {
            for (const auto& [name, record] : it->second.loaded) {
                // known takes in the running models as well, so the manifest cannot bring in a
                // second version of anything the job has a record of.
                known.insert(name);
                if (record.is_object() && record.contains("options")) reload[name] = record;
            }
        }
    }
    // An array or a scalar manifest fails on its first key(), as the JSON library says.
    for (auto it = manifest.begin(); it != manifest.end(); ++it) {
        const ojson& params = it.value();
        const std::string name = router_.resolve_model_name(it.key());
        // Two manifest names may resolve to one model; the first one counts and reload.contains
        // skips the second.
        if (known.contains(name) || reload.contains(name)) continue;
        // What a load step gave passes the load step's checks again before it is replayed.
        check_job_load_options(to_plain(params),
                               {.admin_key_configured = admin_key_configured_, .admin_authorized = admin_authorized});
        // The whole params of the load step serve as options, just as load_body passes them on a
        // first load.
        ojson record = {{"options", params}};
        if (const std::optional<bool> pinned = pinned_choice(params)) record["pinned"] = *pinned;
        reload[name] = std::move(record);
    }
    // The manifest has been checked in full by now, so a refused entry throws before any model is
    // loaded.
    for (const auto& [name, record] : reload) {
        // Stopping here loses nothing: models loaded so far are recorded with their pid, and
        // recorded ones still waiting keep their options for another restore.
        if (cancel && cancel->load()) return false;
        if (router_.is_model_loaded(name)) {
            // Running already: someone else's now, not the job's to reload.
            std::lock_guard<std::mutex> lock(state_mutex_);
            // Without its record a later reconcile will not unload this model.
            if (const auto it = job_states_.find(job_id); it != job_states_.end()) it->second.loaded.erase(name);
            continue;
        }
        const ModelInfo info = models_.get_model_info(name);
        // A named variable, because JobLoad refers to it during the load.
        const json options = record.contains("options") ? to_plain(record["options"]) : json::object();
        load_model_for_job(router_, name, info,
                           {.options = options, .pinned = pinned_choice(record), .cancel = cancel});
        const int32_t pid = router_.get_model_pid(name);
        std::lock_guard<std::mutex> lock(state_mutex_);
        // Without an entry for the job nothing is recorded, and none is created here.
        if (const auto it = job_states_.find(job_id); it != job_states_.end())
            it->second.loaded[name] = ojson{{"pid", pid}};
    }
    return true;
}

void JobModelStates::forget_job(const std::string& job_id) {
    // Only the bookkeeping goes; models that are still loaded stay loaded.
    std::lock_guard<std::mutex> lock(state_mutex_);
    job_states_.erase(job_id);
}

std::optional<JobModelState> JobModelStates::state_of(const std::string& job_id) const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    const auto it = job_states_.find(job_id);
    if (it == job_states_.end()) return std::nullopt;
    // A copy, so the caller can read it after the lock is gone.
    return it->second;
}

std::string JobModelStates::active_job() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return active_job_id_;
}

}  // namespace nimbo::jobs
