// Model loading: the load gate, reuse or reload of a loaded model, the slot
// policies, the residency capacity, the automatic context size, the child
// start with the router mutex released, and one retry after a failed start.

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "server/backends/backend_manager.h"
#include "server/backends/backend_registry.h"
#include "server/backends/llamacpp/auto_tune.h"
#include "server/backends/llamacpp/free_memory.h"
#include "server/config/runtime_config.h"
#include "server/models/model_manager.h"
#include "server/recipes/backend_ops.h"
#include "server/recipes/recipe_catalog.h"
#include "server/router/router.h"
#include "server/utils/log/log.h"

using nlohmann::json;

namespace nimbo {
namespace {

using backends::SlotPolicy;
using Clock = std::chrono::steady_clock;

// A load passes one gate, load_in_progress_, guarded by the router mutex: load_model takes it,
// load_locked does the work, and each way out must reopen it through end_load_locked. Under the
// mutex, load_locked prunes, reuses or evicts servers, sizes the context and builds a backend. It
// starts that backend with the mutex released but the gate still shut, then either lists it in
// servers_ or goes on to the retry. The lookups at the end wait for the same gate, so they do not
// see a half-finished load, and can reserve a slot for the request about to be dispatched. Recipes
// without a definition count as Standard.
SlotPolicy policy_of(const std::string& recipe) {
    const backends::RecipeDef* def = backends::find_recipe_def(recipe);
    return def ? def->slot_policy : SlotPolicy::Standard;
}

SlotPolicy server_policy(const WrappedServer& server) { return policy_of(server.loaded_recipe_options().recipe); }

// A failed start that evicting other models cannot cure: a file it needs is missing.
bool is_missing_file(const std::exception& error) {
    if (has_kind(error, ErrorKind::MissingCheckpoint)) return true;
    const auto* file_error = dynamic_cast<const std::filesystem::filesystem_error*>(&error);
    return file_error && file_error->code() == std::errc::no_such_file_or_directory;
}

// A failed start that no retry cures: a configuration problem, an undefined
// backend or a refused argument.
bool is_configuration_failure(const std::exception& error) {
    return has_kind(error, ErrorKind::Configuration) || dynamic_cast<const backends::UndefinedBackendError*>(&error) ||
           dynamic_cast<const std::invalid_argument*>(&error);
}

// The options without what never restarts a loaded model.
json comparable_options(const models::RecipeOptions& options, bool drop_ctx_size) {
    json out = options.to_json();
    out.erase("pinned");
    if (drop_ctx_size) out.erase("ctx_size");
    return out;
}

// Decides whether a reload is needed. If a loaded model was auto-sized to 8192 and the request
// says -1, ctx_size is left out on both sides and the model can stay. If the request says 4096,
// the sizes are compared and the options differ.
bool options_differ(const LoadedServer& loaded, const models::RecipeOptions& options) {
    const bool drop_ctx = loaded.auto_sized() && options.get("ctx_size") == -1;
    return comparable_options(loaded.backend().loaded_recipe_options(), drop_ctx) !=
           comparable_options(options, drop_ctx);
}

}  // namespace

// How a backend start ended.
struct StartOutcome {
    // The two cause flags are set only for a failed start and steer handle_failed_start away from
    // the retry. The exception pointer keeps the original type, which message alone would lose.
    bool ok = false;
    bool config_error = false;
    bool missing_file = false;
    std::string message;
    std::exception_ptr error;
};

// Returns true with the lock held and the gate open, or false once the caller cancelled. The gate
// is shut while a load runs or while session_blocks_caller says so. This only waits for the turn;
// the caller has to set load_in_progress_ itself before releasing the lock.
bool Router::wait_for_load_turn(Lock& lock, std::atomic<bool>* cancel) {
    const auto closed = [&] { return load_in_progress_ || session_blocks_caller(); };
    if (cancel == nullptr) {
        load_cv_.wait(lock, [&] { return !closed(); });
        return true;
    }
    // Setting the cancel flag does not wake the condition variable, so the wait is cut into 25 ms
    // slices and the flag is read again after each one.
    while (closed()) {
        if (cancel->load()) return false;
        load_cv_.wait_for(lock, std::chrono::milliseconds(25));
    }
    return true;
}

// A helper load is worth doing only while a policy refers to it or it is pinned. The answer can
// change whenever the mutex is released, so it is asked before the start and again before a retry.
bool Router::should_skip_routing_helper(const LoadPlan& plan) const {
    return plan.helper && !plan.pinned && !is_referenced_routing_helper(plan.name);
}

void Router::wait_out_running_load() {
    Lock lock(mutex_);
    load_cv_.wait(lock, [&] { return !load_in_progress_; });
}

// Needs the mutex held. It wakes all waiters, because loads, lookups and wait_out_running_load
// share the condition variable and each has its own predicate to test again. Calling it twice in a
// row under the lock does no harm, which the error paths rely on.
void Router::end_load_locked() {
    load_in_progress_ = false;
    load_cv_.notify_all();
}

// Runs before the load takes its turn, so refused options neither wait behind another load nor
// evict anything. Saved options, merged options, the backend's registration check and its option
// check are tested in that order, and the first problem becomes a ModelLoadRefusedException.
models::RecipeOptions Router::checked_load_options(const ModelInfo& model, const models::RecipeOptions& request) const {
    // Before the options are read: a saved value of a wrong type would fail there in the JSON library's words.
    if (const std::string problem = model_manager_.saved_options_problem(model); !problem.empty())
        throw ModelLoadRefusedException(problem);
    models::RecipeOptions effective(model.recipe, json::object());
    try {
        effective = effective_recipe_options(model, request);
    } catch (const std::invalid_argument& e) {
        throw ModelLoadRefusedException(e.what());
    }
    const backends::BackendOps& ops = backends::get_backend_ops(model.recipe);
    std::string refusal = ops.validate_registration(model);
    if (refusal.empty()) refusal = ops.check_load_options(model, effective);
    if (!refusal.empty()) throw ModelLoadRefusedException(refusal);
    return effective;
}

void Router::load_model(const std::string& model_name, const ModelInfo& model_info, models::RecipeOptions options,
                        const LoadRequest& request) {
    // A routing collection stands for its candidates: the routes that route it load the one chosen.
    if (backends::is_router_recipe(model_info.recipe))
        throw ModelLoadRefusedException("'" + log::excerpt(model_name) +
                                        "' is a routing collection, which is never loaded itself: "
                                        "/v1/chat/completions, /v1/completions and /v1/responses send a request for "
                                        "it to one of its candidates, and other routes need a candidate's name");
    if (has_label(model_info.labels, "on-demand"))
        throw ModelLoadRefusedException("On-demand models do not support persistent loading");
    const std::string name = resolve_model_name_locked(model_name);
    models::RecipeOptions effective = checked_load_options(model_info, options);
    // Emptied before the mutex is taken, so that a slot still held from an earlier lookup is given
    // back outside the lock.
    if (request.dispatch) request.dispatch->found = {};

    Lock lock(mutex_);
    if (!wait_for_load_turn(lock, request.cancel)) throw std::runtime_error("load cancelled");
    // Tested after the wait, because a shutdown may have begun while this load was queued.
    if (stopping_) throw ShuttingDownException();
    // From here on the gate belongs to this load. It stays shut even when the mutex is released,
    // so other loads keep waiting during the existence check, the evictions and the child start.
    load_in_progress_ = true;
    try {
        // Asked with the turn taken: a delete that ends later waits for the turn and unloads what it loaded.
        lock.unlock();
        const bool gone = !model_manager_.model_exists(name);
        lock.lock();
        if (gone) throw std::runtime_error("Model not found: " + log::excerpt(model_name));
        load_locked(lock, {.name = name, .model = model_info, .request = request}, std::move(effective));
    } catch (...) {
        // The caller says why once: a request's answer, a job's step, a reload's record.
        // Whatever a backend throws, the gate must open again.
        if (!lock.owns_lock()) lock.lock();
        end_load_locked();
        throw;
    }
}

void Router::load_locked(Lock& lock, LoadPlan plan, models::RecipeOptions options) {
    const std::string& name = plan.name;
    const ModelInfo& info = plan.model;
    const LoadRequest& request = plan.request;
    const bool helper = request.residency == ResidencyClass::RoutingHelper;
    LOG_DEBUG("Router") << "Loading model: " << name << " (checkpoint: " << info.checkpoint("main")
                        << ", recipe: " << info.recipe << ", type: " << model_type_to_string(info.type)
                        << ", device: " << device_flags_to_string(info.device)
                        << ", residency: " << residency_class_name(request.residency) << ")";
    plan.helper = helper;
    // Decided before anything is pruned or evicted: without an explicit request the pin is read
    // from the entry now loaded, and a reload would lose it once that entry is gone.
    plan.pinned = decide_pinned(name, options, request);
    prune_unavailable_servers_locked(lock);
    prune_stale_routing_helpers_locked(lock);
    if (should_skip_routing_helper(plan)) {
        LOG_INFO("Router") << "Skipping load of routing helper " << name << "; referenced by no active policy";
        end_load_locked();
        return;
    }
    // True means the loaded server was kept and the gate is already open again, so nothing more
    // may be done here on behalf of this load.
    if (reuse_or_evict_existing(lock, plan, options)) return;
    apply_slot_policies(lock, name, info, helper);
    // Unmetered recipes take no residency slot, so they make no room for themselves by evicting
    // others.
    if (policy_of(info.recipe) != SlotPolicy::Unmetered)
        ensure_residency_capacity(lock, info.type, request.residency, name);
    // Any result but -2 marks the plan as auto-sized. The mark tells options_differ to overlook
    // the computed size and retry_load to compute it anew.
    plan.auto_sized = size_context(name, info, options) != -2;
    LOG_DEBUG("Router") << "Effective settings: " << options.to_log_string(true);
    const LoadedPtr loaded = build_server(plan, options);
    // The start can take long, so other router calls may use the mutex meanwhile. The new server
    // is not in servers_ yet, and whatever was checked before this point has to be checked again
    // after relocking.
    lock.unlock();
    LOG_DEBUG("Router") << "Starting backend (this may take a moment)...";
    const StartOutcome outcome = start_server(*loaded, plan, options);
    lock.lock();
    if (outcome.ok) return finish_successful_load(loaded, plan, false);
    handle_failed_start(lock, plan, std::move(options), outcome);
}

bool Router::decide_pinned(const std::string& name, const models::RecipeOptions& options,
                           const LoadRequest& request) const {
    // An explicit choice in the request wins, then the pin of the entry already loaded, then the
    // saved option. A saved value that is not a boolean counts as unpinned.
    if (request.pinned) return *request.pinned;
    if (const LoadedPtr current = find_server_locked(name)) return current->pinned();
    const json value = options.get("pinned");
    return value.is_boolean() && value.get<bool>();
}

// Returns true when the loaded server serves this request and the load is finished. False means
// the caller must start a backend, either because none was loaded or because the old one was
// evicted here.
bool Router::reuse_or_evict_existing(Lock& lock, const LoadPlan& plan, const models::RecipeOptions& options) {
    const std::string& name = plan.name;
    const LoadedPtr loaded = find_server_locked(name);
    if (!loaded) return false;
    // Tested before the options, because a dead or reset backend has to be replaced even when
    // nothing in its options changed.
    if (!loaded->backend().is_alive() || loaded->backend().is_watchdog_reset()) {
        LOG_WARNING("Router") << "Existing backend for " << name
                              << " is unavailable or watchdog triggered, evicting before reload";
        evict_server(lock, loaded, -1);
        return false;
    }
    if (plan.request.reload_on_options_change && options_differ(*loaded, options)) {
        LOG_INFO("Router") << "Options changed, reloading model: " << name;
        evict_server(lock, loaded, -1);
        return false;
    }
    transition_server_residency_locked(lock, loaded, plan.request.residency);
    LOG_DEBUG("Router") << "Model already loaded, updating access time and pinned status";
    loaded->set_pinned(plan.pinned);
    loaded->touch();
    end_load_locked();
    // The gate is open by now, but the mutex has not been released since, so no other load can
    // evict the server before its slot is held.
    if (plan.request.dispatch) hold_for_dispatch_locked(loaded, plan.request.dispatch->found);
    return true;
}

// The host check comes first and is skipped for Unmetered recipes. The NPU check is called for
// every recipe and returns by itself unless the policy is ExclusiveNpu or CoexistByType.
void Router::apply_slot_policies(Lock& lock, const std::string& name, const ModelInfo& model, bool helper_load) {
    if (policy_of(model.recipe) != SlotPolicy::Unmetered) evict_for_exclusive_host(lock, name, model, helper_load);
    evict_for_npu_policy(lock, name, model, helper_load);
}

// Enforces exclusivity in both directions. An ExclusiveHost model evicts every live metered
// server, while any other metered model evicts only the live ExclusiveHost ones. With a Standard
// and an Unmetered server resident, an ExclusiveHost load therefore removes only the first.
void Router::evict_for_exclusive_host(Lock& lock, const std::string& name, const ModelInfo& model, bool helper_load) {
    const bool exclusive = policy_of(model.recipe) == SlotPolicy::ExclusiveHost;
    // Victims are collected first and evicted in a second loop, because an eviction can release
    // the mutex and change servers_, which would break the iteration. The shared pointers keep the
    // entries alive until then.
    std::vector<std::pair<LoadedPtr, std::string>> victims;
    for (const LoadedPtr& loaded : servers_) {
        if (leaving_.contains(loaded.get()) || !loaded->backend().is_alive()) continue;
        const std::string recipe = loaded->backend().loaded_recipe_options().recipe;
        const SlotPolicy policy = policy_of(recipe);
        if (policy == SlotPolicy::Unmetered) continue;
        std::string reason;
        if (exclusive)
            reason = model.recipe + " requires the machine to itself";
        else if (policy == SlotPolicy::ExclusiveHost)
            reason = recipe + " requires the machine to itself";
        else
            continue;
        // A helper load may not push out a resident model, so it gives up at the first conflict,
        // before this method has evicted anything.
        if (helper_load) throw RouterResidencyConflictException(name, loaded->backend().loaded_model_name(), reason);
        victims.emplace_back(loaded, reason);
    }
    for (const auto& [loaded, reason] : victims) {
        LOG_INFO("Router") << reason << ", evicting: " << loaded->backend().loaded_model_name();
        evict_server(lock, loaded, -1);
    }
}

void Router::evict_for_npu_policy(Lock& lock, const std::string& name, const ModelInfo& model, bool helper_load) {
    const SlotPolicy policy = policy_of(model.recipe);
    // An ExclusiveNpu model needs every live NPU server gone, whatever its policy. A helper gets a
    // conflict naming the first one found instead.
    if (policy == SlotPolicy::ExclusiveNpu) {
        if (helper_load)
            for (const LoadedPtr& loaded : servers_)
                if (!leaving_.contains(loaded.get()) && loaded->backend().is_alive() &&
                    (loaded->backend().device_flags() & DEVICE_NPU))
                    throw RouterResidencyConflictException(name, loaded->backend().loaded_model_name(),
                                                           model.recipe + " requires exclusive NPU access");
        if (has_npu_server_locked()) {
            LOG_INFO("Router") << model.recipe << " requires exclusive NPU access, evicting all NPU servers...";
            evict_all_npu_servers(lock);
        }
        return;
    }
    // CoexistByType models may share the NPU with each other, one per model type. Servers of other
    // policies are cleared from it first, then the resident of the same type.
    if (policy != SlotPolicy::CoexistByType) return;
    std::vector<LoadedPtr> victims;
    for (const LoadedPtr& loaded : servers_) {
        const WrappedServer& server = loaded->backend();
        if (leaving_.contains(loaded.get()) || !server.is_alive() || !(server.device_flags() & DEVICE_NPU)) continue;
        // Servers of the same policy are left for the type check below, so a resident of another
        // type survives the load.
        if (server_policy(server) == SlotPolicy::CoexistByType) continue;
        if (helper_load)
            throw RouterResidencyConflictException(name, server.loaded_model_name(),
                                                   "RVB cannot coexist with the resident exclusive-NPU backend");
        victims.push_back(loaded);
    }
    for (const LoadedPtr& loaded : victims) {
        LOG_INFO("Router") << "RVB cannot coexist with " << loaded->backend().loaded_recipe_options().recipe
                           << ", evicting: " << loaded->backend().loaded_model_name();
        evict_server(lock, loaded, -1);
    }
    // Looked up only after the evictions above, since they may have released the mutex and the
    // list may have changed.
    if (const LoadedPtr same = find_coexist_server_of_type_locked(model.type)) {
        const std::string resident = same->backend().loaded_model_name();
        if (helper_load)
            throw RouterResidencyConflictException(name, resident,
                                                   "RVB supports only one resident model per ModelType");
        LOG_INFO("Router") << "RVB " << model_type_to_string(model.type) << " slot occupied by: " << resident
                           << ", evicting...";
        evict_server(lock, same, -1);
    }
}

// Entries in leaving_ are already on their way out and dead backends hold nothing worth evicting,
// so neither counts.
bool Router::has_npu_server_locked() const {
    return std::any_of(servers_.begin(), servers_.end(), [&](const LoadedPtr& s) {
        return !leaving_.contains(s.get()) && s->backend().is_alive() && (s->backend().device_flags() & DEVICE_NPU);
    });
}

Router::LoadedPtr Router::find_coexist_server_of_type_locked(ModelType type) const {
    for (const LoadedPtr& loaded : servers_)
        if (!leaving_.contains(loaded.get()) && loaded->backend().is_alive() &&
            loaded->backend().loaded_model_type() == type &&
            server_policy(loaded->backend()) == SlotPolicy::CoexistByType)
            return loaded;
    return nullptr;
}

// Writes a computed size into the options only when it is positive; zero or a negative result
// leaves them as they were and is handed back for the caller to interpret.
int64_t Router::size_context(const std::string& name, const ModelInfo& model, models::RecipeOptions& options) {
    const int64_t size = resolve_auto_ctx_size(options, model);
    if (size > 0) {
        LOG_INFO("Router") << "Auto-tune ctx_size resolved to " << size;
        options.set("ctx_size", size);
    }
    // Refuses an NPU model above 10 GB when the size came out as 4096, but only if the memory
    // reading is above zero. The size in the message is cut to whole gigabytes, so 12.7 is shown
    // as 12. The throw comes before any start, so no eviction and retry follow it.
    if (size == 4096 && (model.device & DEVICE_NPU) && model.size > 10.0 &&
        backends::llamacpp::get_available_memory_gb(model.device, backends::llamacpp::GpuVendor::None, "") > 0.0)
        throw std::runtime_error("Not enough memory to load " + name + " (" +
                                 std::to_string(static_cast<int64_t>(model.size)) +
                                 " GB). The NPU driver needs additional working memory beyond" +
                                 " model weights. Free up memory or try a smaller model.");
    return size;
}

// Prepares the backend and its record without starting or listing it. A throw from here leaves
// servers_ untouched, and the record carries pin, residency and sizing before any other thread can
// find it.
Router::LoadedPtr Router::build_server(const LoadPlan& plan, const models::RecipeOptions& options) {
    const ModelInfo& model = plan.model;
    const ServerPtr server(create_backend_server(model));
    server->set_loaded_model(plan.name, model.checkpoint("main"), model.type, model.device, options);
    const auto loaded = std::make_shared<LoadedServer>(server, plan.request.residency);
    loaded->set_auto_sized(plan.auto_sized);
    loaded->set_pinned(plan.pinned);
    return loaded;
}

std::unique_ptr<WrappedServer> Router::create_backend_server(const ModelInfo& model) {
    // The injected factory is asked first and may return null to decline, in which case the
    // registry decides.
    if (options_.backend_factory)
        if (std::unique_ptr<WrappedServer> server = options_.backend_factory(model)) return server;
    const BackendServerArgs args{.log_level = config_.log_level(),
                                 .model_manager = &model_manager_,
                                 .backend_manager = backend_manager_,
                                 .cloud_providers = cloud_providers_,
                                 .model = &model};
    if (std::unique_ptr<WrappedServer> server = backends::create_server_for_recipe(model.recipe, args)) {
        LOG_DEBUG("Router") << "Created backend for recipe '" << model.recipe << "' via registry";
        return server;
    }
    LOG_DEBUG("Router") << "No registered backend for recipe '" << model.recipe << "', defaulting to LlamaCpp";
    // An unregistered recipe falls back to llamacpp, and the load fails only if that cannot be
    // created either.
    if (std::unique_ptr<WrappedServer> server = backends::create_server_for_recipe("llamacpp", args)) return server;
    throw std::runtime_error("No backend server for recipe '" + model.recipe + "'");
}

// Must run without the router mutex. Standard exceptions are turned into a StartOutcome, so the
// caller can relock before it decides about a retry; anything else passes through to load_model,
// which reopens the gate.
StartOutcome Router::start_server(LoadedServer& loaded, const LoadPlan& plan, const models::RecipeOptions& options) {
    StartOutcome outcome;
    WrappedServer& server = loaded.backend();
    server.set_load_caller(plan.request.cancel, plan.request.caller_cancel(), plan.request.backend_source);
    const auto started = Clock::now();
    try {
        server.load(plan.name, plan.model, options, plan.request.do_not_upgrade);
        // Not listed yet: no other thread reads the record.
        loaded.set_load_duration_ms(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count() / 1000000));
        LOG_DEBUG("Router") << "Backend started successfully in " << loaded.load_duration_ms() << "ms";
        outcome.ok = true;
    } catch (const std::exception& e) {
        outcome = {.config_error = is_configuration_failure(e),
                   .missing_file = is_missing_file(e),
                   .message = e.what(),
                   .error = std::current_exception()};
    }
    if (!outcome.ok) LOG_DEBUG("Router") << "Backend load failed: " << outcome.message;
    // The cancel flag belongs to the request that asked for the load, while the server may live
    // much longer, so the link is cut once the start has ended.
    server.set_load_caller(nullptr);
    return outcome;
}

void Router::finish_successful_load(const LoadedPtr& loaded, const LoadPlan& plan, bool retried) {
    // The policies may have changed while the start ran unlocked. A helper that nobody refers to
    // any more is unloaded before it is ever listed, and the load still ends without an error.
    if (plan.helper && !loaded->pinned() && !is_referenced_routing_helper(plan.name)) {
        LOG_INFO("Router") << "Routing helper " << plan.name << " no longer referenced by any active policy; "
                           << "discarding freshly loaded backend";
        loaded->backend().unload();
        end_load_locked();
        return;
    }
    loaded->touch();
    // The record is made ready and gets its release hook before it enters servers_, so a lookup
    // cannot find it half set up.
    loaded->mark_ready();
    install_release_hook(*loaded);
    servers_.push_back(loaded);
    note_list_change_locked();
    end_load_locked();
    // Held before the lock goes: the next load may otherwise evict it before its request's dispatch.
    if (plan.request.dispatch) hold_for_dispatch_locked(loaded, plan.request.dispatch->found);
    if (!retried) LOG_INFO("Router") << "Model loaded successfully. Total loaded: " << servers_.size();
}

void Router::handle_failed_start(Lock& lock, const LoadPlan& plan, models::RecipeOptions options,
                                 const StartOutcome& failure) {
    const LoadRequest& request = plan.request;
    const std::string& message = failure.message;
    // Opened first, so that each early exit below leaves the gate open. The mutex stays held, so
    // no other load can slip in before the retry shuts the gate again.
    end_load_locked();
    if (request.cancel && request.cancel->load()) {
        LOG_INFO("Router") << "Load cancelled, skipping nuclear retry";
        throw std::runtime_error("load cancelled");
    }
    // Failures thrown from here are told once, by the caller.
    if (failure.config_error) {
        LOG_INFO("Router") << "Configuration error: not evicting other models";
        throw ConfigurationException(message);
    }
    if (failure.missing_file) {
        LOG_INFO("Router") << "File not found: not evicting other models";
        throw std::runtime_error(message);
    }
    if (should_skip_routing_helper(plan)) {
        LOG_INFO("Router") << "Routing helper " << plan.name << " no longer referenced by any active policy; "
                           << "abandoning nuclear retry";
        // Ends without an exception although no model was loaded, just as the skip before the
        // first start does.
        return;
    }
    LOG_INFO("Router") << "Loading " << plan.name << " failed: evicting all models and retrying";
    // Set before the evictions release the mutex, so no other load passes the gate meanwhile.
    load_in_progress_ = true;
    evict_retry_victims(lock);
    retry_load(lock, plan, std::move(options), message);
}

void Router::retry_load(Lock& lock, const LoadPlan& plan, models::RecipeOptions options,
                        const std::string& first_failure) {
    // The options still hold the size computed for the first attempt, say 8192, which would be
    // taken as a fixed choice. Setting -1 again has it worked out anew, now that the other models
    // are evicted. If no positive size results, -1 stays.
    if (plan.auto_sized) {
        options.set("ctx_size", -1);
        const int64_t size = resolve_auto_ctx_size(options, plan.model);
        if (size > 0) {
            LOG_INFO("Router") << "Auto-tune ctx_size resolved to " << size << " for the retry";
            options.set("ctx_size", size);
        }
    }
    // A fresh backend is built rather than starting the failed one a second time.
    const LoadedPtr loaded = build_server(plan, options);
    lock.unlock();
    LOG_DEBUG("Router") << "Retrying backend load...";
    const StartOutcome outcome = start_server(*loaded, plan, options);
    lock.lock();
    if (outcome.ok) {
        finish_successful_load(loaded, plan, true);
        LOG_WARNING("Router") << "Retry successful in " << loaded->load_duration_ms() << " ms after evicting every "
                              << "model; the first attempt failed: "
                              << log::excerpt(first_failure, log::kMaxQuotedMessage);
        return;
    }
    end_load_locked();
    // The second failure is final. It is thrown with its original type, and the first one's
    // message is not passed on.
    std::rethrow_exception(outcome.error);
}

bool Router::is_loaded_with_residency(const std::string& name, ResidencyClass residency, std::atomic<bool>* cancel,
                                      FoundServer* found) {
    return is_key_loaded_with_residency(resolve_model_name_locked(name), residency, cancel, found);
}

// Reports whether the model is loaded, but a hit also applies the requested residency and
// refreshes the access time. The server handed back in found is not held, so it may be evicted
// once the lock is gone.
bool Router::is_key_loaded_with_residency(const std::string& resolved, ResidencyClass residency,
                                          std::atomic<bool>* cancel, FoundServer* found) {
    if (found) *found = {};
    Lock lock(mutex_);
    return check_loaded_locked(lock, resolved, residency, cancel, found) != nullptr;
}

// Unlike the plain lookup, this reserves a slot under the same lock. True with an empty found is
// possible, when the server left the list or gave no slot; the model was loaded, but nothing is
// held for the dispatch.
bool Router::is_key_loaded_for_dispatch(const std::string& resolved, ResidencyClass residency,
                                        std::atomic<bool>* cancel, FoundServer& found) {
    found = {};
    Lock lock(mutex_);
    const LoadedPtr loaded = check_loaded_locked(lock, resolved, residency, cancel, nullptr);
    if (!loaded) return false;
    hold_for_dispatch_locked(loaded, found);
    return true;
}

// Waits for a running load first, so a model that is just starting is found rather than reported
// missing. Returns null when no live server has the name, and throws when the caller cancels
// during the wait.
Router::LoadedPtr Router::check_loaded_locked(Lock& lock, const std::string& resolved, ResidencyClass residency,
                                              std::atomic<bool>* cancel, FoundServer* found) {
    if (!wait_for_load_turn(lock, cancel)) throw std::runtime_error("load cancelled");
    prune_unavailable_servers_locked(lock);
    const ServerLookup lookup = look_up_locked(resolved);
    if (!lookup.alive) return nullptr;
    const LoadedPtr& loaded = lookup.loaded;
    // Noted before the residency change, which may release the mutex. If the generation was 7 and
    // is 8 afterwards, found stays empty, because the lookup no longer describes the current list.
    const uint64_t generation = list_generation_;
    // A helper request leaves a Standard server as it is unless a policy refers to that model.
    // Otherwise a passing request would turn a model loaded for its own sake into a helper.
    const bool keep_standard = residency == ResidencyClass::RoutingHelper &&
                               loaded->residency() == ResidencyClass::Standard &&
                               !is_referenced_routing_helper(resolved);
    if (!keep_standard) transition_server_residency_locked(lock, loaded, residency);
    loaded->touch();
    // A transition that gave the lock up may have changed the list meanwhile.
    if (found && lookup.first && generation == list_generation_)
        *found = {.loaded = loaded, .list_generation = generation};
    return loaded;
}

void Router::hold_for_dispatch_locked(const LoadedPtr& loaded, FoundServer& found) {
    // A transition or an eviction that gave the lock up may have taken it off the list meanwhile.
    const ServerLookup lookup = look_up_locked(loaded->model_name());
    if (lookup.loaded != loaded || !loaded->acquire_slot()) return;
    // `found` was emptied before the lock was taken: a slot given back runs no hook under it.
    found = {.loaded = lookup.first ? loaded : nullptr,
             .list_generation = lookup.first ? list_generation_ : 0,
             .held = std::make_shared<HeldSlot>(loaded)};
}

void Router::install_release_hook(LoadedServer& loaded) {
    // The hook may run after the executor is gone, so it keeps a weak pointer and does nothing in
    // that case. It captures the name instead of the server, so the server is not kept alive by
    // its own hook.
    const std::weak_ptr<RoutingHelperReclaimExecutor> executor = reclaim_executor_;
    const std::string name = loaded.backend().loaded_model_name();
    loaded.set_release_action([executor, name] {
        if (const auto alive = executor.lock()) alive->enqueue(name);
    });
}

}  // namespace nimbo
