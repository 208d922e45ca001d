/*
 * Answers which loaded server stands for a name, which was used last and what type it has, and
 * runs the helpers that work beside the request threads. Look-ups by name hold the router mutex,
 * pass over servers on their way out and hand back shared pointers, so a server outlives the lock
 * while a caller uses it. A change of the list has to be followed by note_list_change_locked,
 * whose new generation voids what requests remembered and republishes the list for readers without
 * the mutex. The reclaim executor at the end works through queued names on its own thread.
 */
#include "server/router/router.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <httplib.h>

#include "server/config/runtime_config.h"
#include "server/models/model_manager.h"
#include "server/router/eviction_engine.h"
#include "server/router/router_options.h"
#include "server/system_info/nvidia_gpus.h"
#include "server/utils/log/log.h"
#include "server/utils/machine/suspend_inhibitor.h"

using nlohmann::json;

namespace nimbo {

// --- Loaded-server helpers --------------------------------------------------

const char* server_state_name(ServerState state) {
    switch (state) {
    case ServerState::Loading:
        return "loading";
    case ServerState::Ready:
        return "ready";
    case ServerState::InUse:
        return "in_use";
    case ServerState::Downsizing:
        return "downsizing";
    case ServerState::Downsized:
        return "downsized";
    case ServerState::Evicting:
        return "evicting";
    case ServerState::Unloaded:
        return "unloaded";
    }
    return "unknown";
}

const char* residency_class_name(ResidencyClass residency) {
    return residency == ResidencyClass::RoutingHelper ? "routing_helper" : "standard";
}

std::string slot_pool_name(ModelType type, ResidencyClass residency) {
    return std::string(residency_class_name(residency)) + "/" + model_type_to_string(type);
}

UnsupportedOperationException unsupported_capability(const std::string& operation, const WrappedServer& server) {
    return UnsupportedOperationException(operation, device_flags_to_string(server.device_flags()));
}

// Looks at error.code first, then at error.details.code, and last at the wording of error.message.
// An error whose code is the number 500 but whose details carry the code "backend_watchdog_reset"
// is still a reset, since the number merely compares unequal to the text.
bool detect_watchdog_reset(const json& answer) {
    if (!answer.is_object()) return false;
    const auto error = answer.find("error");
    if (error == answer.end() || !error->is_object()) return false;
    if (const auto code = error->find("code"); code != error->end() && *code == "backend_watchdog_reset") return true;
    if (const auto details = error->find("details"); details != error->end() && details->is_object()) {
        const auto code = details->find("code");
        if (code != details->end() && *code == "backend_watchdog_reset") return true;
    }
    const auto message = error->find("message");
    if (message == error->end() || !message->is_string()) return false;
    return looks_like_compute_error(message->get<std::string>());
}

// --- Construction -------------------------------------------------------------

Router::Router(RuntimeConfig& config, ModelManager& model_manager, BackendManager* backend_manager,
               RouterOptions options)
    : config_(config), model_manager_(model_manager), backend_manager_(backend_manager), options_(std::move(options)) {
    const int max_loaded = config_.max_loaded_models();
    if (max_loaded == -1)
        LOG_DEBUG("Router") << "Max loaded models per type: unlimited";
    else
        LOG_DEBUG("Router") << "Max loaded models per type: " << max_loaded;
    // The monitor comes first because the engine is given a pointer to it and installs its
    // callback there. Both are started last, once the helpers made in between exist.
    vram_monitor_ = std::make_unique<VramMonitor>(
        &config_, options_.vram_sampler ? options_.vram_sampler : std::function<double()>(query_nvidia_memory));
    eviction_engine_ = std::make_unique<EvictionEngine>(*this, vram_monitor_.get());
    suspend_inhibitor_ = options_.suspend_inhibitor ? options_.suspend_inhibitor() : make_suspend_inhibitor();
    reclaim_executor_ = std::make_shared<RoutingHelperReclaimExecutor>(
        [this](const std::string& name) { reclaim_stale_helper_if_idle(name); });
    vram_monitor_->start(options_.vram_interval_ms);
    eviction_engine_->start(options_.eviction_interval_ms);
}

Router::~Router() {
    LOG_DEBUG("Router") << "Destructor: stopping monitors and unloading all models";
    eviction_engine_->stop();
    vram_monitor_->stop();
    begin_shutdown();
    // Joins the worker, so it comes before the mutex is taken: a reclaim waiting for that mutex
    // could not end otherwise.
    reclaim_executor_->stop();
    Lock lock(mutex_);
    LOG_INFO("Router") << "Unload all models called";
    evict_all_servers(lock);
}

uint64_t Router::model_set_generation() const { return model_manager_.model_set_generation(); }

// --- Names, lookups and queries -------------------------------------------------

std::string Router::resolve_model_name_locked(const std::string& name) const {
    return name.empty() ? name : model_manager_.resolve_model_name(name);
}

std::string Router::resolve_model_name(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resolve_model_name_locked(name);
}

Router::ServerLookup Router::look_up_locked(const std::string& name, const FoundServer* found) const {
    // Held for the request: its eviction, if one began, waits for the request, whose server it stays.
    if (found && found->held && !found->held->taken() && found->held->loaded()->model_name() == name &&
        found->held->loaded()->backend().is_alive())
        return {.loaded = found->held->loaded(), .alive = true, .first = true};
    // Found first of its name in this very list, and alive: the walk below would end at it.
    if (found && found->loaded && found->list_generation == list_generation_ && found->loaded->model_name() == name &&
        found->loaded->backend().is_alive())
        return {.loaded = found->loaded, .alive = true, .first = true};
    ServerLookup lookup;
    // The first living server of the name wins; with none alive, the first dead one is returned,
    // so callers can tell a dead server from a missing one. If a dead server comes before a living
    // one of the same name, the living one is returned with `first` false, because a FoundServer
    // may stand in for this walk only when it was the first of its name.
    for (const LoadedPtr& loaded : servers_) {
        if (leaving_.contains(loaded.get()) || loaded->model_name() != name) continue;
        if (loaded->backend().is_alive()) return {.loaded = loaded, .alive = true, .first = !lookup.loaded};
        if (!lookup.loaded) lookup = {.loaded = loaded, .alive = false, .first = true};
    }
    return lookup;
}

Router::LoadedPtr Router::find_server_locked(const std::string& name) const { return look_up_locked(name).loaded; }

void Router::note_list_change_locked() {
    // One counter serves all routers of the process, and it is atomic because each router has its
    // own mutex. The first number handed out is 1, so no list made here shares the 0 of an empty
    // FoundServer or of the list PublishedServers begins with.
    static std::atomic<uint64_t> generations{0};
    list_generation_ = ++generations;
    std::vector<ServerPtr> servers;
    servers.reserve(servers_.size());
    for (const LoadedPtr& loaded : servers_) servers.push_back(loaded->shared_backend());
    published_.publish(list_generation_, std::move(servers));
}

Router::LoadedPtr Router::most_recent_server_locked() const {
    // Standard servers are gone through first, so a helper used a second ago loses to a standard
    // server used an hour ago. A helper is returned when no standard server is both alive and
    // staying.
    for (const ResidencyClass residency : {ResidencyClass::Standard, ResidencyClass::RoutingHelper}) {
        LoadedPtr best;
        for (const LoadedPtr& loaded : servers_) {
            if (loaded->residency() != residency || leaving_.contains(loaded.get()) || !loaded->backend().is_alive())
                continue;
            if (!best || loaded->last_use() > best->last_use()) best = loaded;
        }
        if (best) return best;
    }
    return nullptr;
}

bool Router::is_referenced_routing_helper(const std::string& name) const { return referenced_helpers_.contains(name); }

// The thread that owns the session passes, as it would otherwise wait for its own session to end.
bool Router::session_blocks_caller() const { return exclusive_ && session_owner_ != std::this_thread::get_id(); }

void Router::wait_out_session(Lock& lock) {
    exclusive_cv_.wait(lock, [&] { return !session_blocks_caller(); });
}

void Router::wait_out_leaving(Lock& lock, const std::string& name) {
    const auto leaving_named = [&] {
        return std::any_of(leaving_.begin(), leaving_.end(),
                           [&](const LoadedServer* leaving) { return leaving->model_name() == name; });
    };
    // Each wait releases the mutex: a session begun meanwhile is waited out too.
    while (leaving_named() || session_blocks_caller()) {
        left_cv_.wait(lock, [&] { return !leaving_named(); });
        wait_out_session(lock);
    }
}

// The server returned may have a child that has ended, so the callers below test is_alive
// themselves, after the mutex is let go.
Router::ServerPtr Router::find_server(const std::string& name) const {
    const LoadedPtr loaded = find_loaded(name);
    return loaded ? loaded->shared_backend() : nullptr;
}

Router::LoadedPtr Router::find_loaded(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return find_server_locked(resolve_model_name_locked(name));
}

bool Router::is_model_loaded(const std::string& name) const {
    const ServerPtr server = find_server(name);
    return server && server->is_alive();
}

bool Router::has_alive_server() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Unlike the look-ups by name, this counts a server in leaving_ for as long as its child runs.
    return std::any_of(servers_.begin(), servers_.end(),
                       [](const LoadedPtr& loaded) { return loaded->backend().is_alive(); });
}

int32_t Router::get_model_pid(const std::string& name) const {
    const ServerPtr server = find_server(name);
    return server && server->is_alive() ? server->pid() : -1;
}

models::RecipeOptions Router::get_loaded_recipe_options(const std::string& name) const {
    const ServerPtr server = find_server(name);
    return server && server->is_alive() ? server->loaded_recipe_options() : models::RecipeOptions();
}

ModelType Router::get_model_type(const std::string& name) const {
    if (!name.empty()) return get_model_type_of_key(resolve_model_name_locked(name));
    std::lock_guard<std::mutex> lock(mutex_);
    const LoadedPtr loaded = most_recent_server_locked();
    // The child can end between the search and this line, so it is asked again; Llm is the answer
    // when no living server is left.
    return loaded && loaded->backend().is_alive() ? loaded->backend().loaded_model_type() : ModelType::Llm;
}

// `key` is compared as given, so it must be a resolved name. A dead server counts as none and
// gives Llm.
ModelType Router::get_model_type_of_key(const std::string& key, const FoundServer* found) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const ServerLookup lookup = look_up_locked(key, found);
    return lookup.alive ? lookup.loaded->backend().loaded_model_type() : ModelType::Llm;
}

std::string Router::get_loaded_model() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const LoadedPtr loaded = most_recent_server_locked();
    return loaded ? model_manager_.display_name(loaded->backend().loaded_model_name()) : std::string();
}

std::string Router::find_loaded_model_of_type(ModelType type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    LoadedPtr standard;
    LoadedPtr helper;
    int helpers = 0;
    for (const LoadedPtr& loaded : servers_) {
        const WrappedServer& server = loaded->backend();
        if (server.loaded_model_type() != type || leaving_.contains(loaded.get()) || !server.is_alive()) continue;
        if (loaded->residency() == ResidencyClass::Standard) {
            // Two standard servers make the choice ambiguous, and the empty string says so even
            // when a single helper would fit.
            if (standard) return "";
            standard = loaded;
        } else if (++helpers == 1) {
            helper = loaded;
        }
    }
    // One standard server wins over any number of helpers. Without it, one helper gives its name,
    // while two give the empty string, as neither can be preferred.
    if (standard) return model_manager_.display_name(standard->backend().loaded_model_name());
    return helpers == 1 ? model_manager_.display_name(helper->backend().loaded_model_name()) : std::string();
}

std::optional<ModelInfo> Router::find_model_info(const std::string& name) const {
    if (name.empty()) return std::nullopt;
    try {
        if (model_manager_.model_exists(name)) return model_manager_.get_model_info(name);
    } catch (const std::exception&) {}
    return std::nullopt;
}

size_t Router::loaded_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The list as it stands: leaving servers and those whose child has ended count too.
    return servers_.size();
}

models::RecipeOptions Router::effective_recipe_options(const ModelInfo& model,
                                                       const models::RecipeOptions& request) const {
    return nimbo::effective_recipe_options(model, request, config_, model_manager_);
}

nlohmann::json Router::configured_ctx_size(const ModelInfo& model) const {
    return nimbo::configured_ctx_size(model, config_, model_manager_);
}

uint64_t Router::settings_generation() const { return config_.generation(); }

// Runs the reaction on the calling thread and returns when it is done; a sample that arrives
// meanwhile waits for the callback mutex.
void Router::simulate_vram_pressure(double fraction) { vram_monitor_->deliver(fraction); }

// --- Routing-helper reclaim executor ----------------------------------------------

RoutingHelperReclaimExecutor::RoutingHelperReclaimExecutor(std::function<void(const std::string&)> reclaim)
    : reclaim_(std::move(reclaim)), worker_([this] { run(); }) {}

RoutingHelperReclaimExecutor::~RoutingHelperReclaimExecutor() { stop(); }

void RoutingHelperReclaimExecutor::enqueue(const std::string& name) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        // A name queued again before the worker reaches it stays one entry, so it is reclaimed
        // once.
        pending_.insert(name);
    }
    cv_.notify_one();
}

// Returns when the reclaim now running has ended; names still pending are dropped. A later call,
// as from the destructor after an explicit stop, finds stopped_ set and does not join again.
void RoutingHelperReclaimExecutor::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    cv_.notify_all();
    worker_.join();
}

void RoutingHelperReclaimExecutor::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        cv_.wait(lock, [&] { return stopped_ || !pending_.empty(); });
        if (stopped_) return;
        const std::string name = *pending_.begin();
        pending_.erase(pending_.begin());
        // The mutex is let go for the reclaim, so enqueue does not wait for it to finish. The name
        // was erased beforehand, so the same name queued meanwhile is kept for another round.
        // `name` is a copy because the erase destroys the element it came from.
        lock.unlock();
        try {
            reclaim_(name);
        } catch (...) {
            // One failed reclaim must not stop the worker.
        }
        lock.lock();
    }
}

}  // namespace nimbo
