#pragma once
// The router: the one holder of the loaded backend servers. It loads a model
// into a new backend server one load at a time under the recipes' slot
// policies and the residency pools, hands every inference call to the loaded
// server under an in-flight slot (reloading and retrying once after a backend
// reset), unloads and evicts servers, grants exclusive sessions, and runs the
// eviction engine.
//
// Lock order: the VRAM monitor's callback mutex, then the router mutex, then a
// loaded server's slots (LoadedServer), then the backend server's own mutexes.
// Backend calls, child starts and drain waits run without the router mutex.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/backends/call_record.h"
#include "server/backends/streaming_proxy.h"
#include "server/backends/text_reply.h"
#include "server/backends/wrapped_server.h"
#include "server/recipes/model_info.h"
#include "server/recipes/recipe_options.h"
#include "server/router/loaded_server.h"
#include "server/router/published_servers.h"
#include "server/router/router_stats.h"
#include "server/router/stream_observer.h"
#include "server/service_errors.h"
#include "server/utils/lifetime/worker_thread.h"

namespace httplib {
class DataSink;
}  // namespace httplib

namespace nimbo {

class RuntimeConfig;
class ModelManager;
class BackendManager;
class CloudProviderRegistry;
class SuspendInhibitor;
class VramMonitor;
class EvictionEngine;
namespace telemetry {
class InferenceSpan;
}  // namespace telemetry
class RoutingHelperReclaimExecutor;
struct StartOutcome;

// --- Loaded-server helpers -------------------------------------------------

// The request's "model" when it is a string, held by the request; else "".
const std::string& requested_model(const nlohmann::json& request);
// "<operation> not supported by <device flags text>": the refusal of a server
// that lacks the capability an operation needs.
UnsupportedOperationException unsupported_capability(const std::string& operation, const WrappedServer& server);

// "loading", "ready", "in_use", "downsizing", "downsized", "evicting",
// "unloaded"; "unknown" for any other value.
const char* server_state_name(ServerState state);
// "standard" or "routing_helper".
const char* residency_class_name(ResidencyClass residency);
// The residency class name, "/" and the model type name: "standard/llm".
std::string slot_pool_name(ModelType type, ResidencyClass residency);

// True when an answer reports a watchdog reset or a GPU hang.
bool detect_watchdog_reset(const nlohmann::json& answer);

// Makes the backend server for a model; a test swaps the backend registry
// through it. Returning null falls back to the registry.
using RouterBackendFactory = std::function<std::unique_ptr<WrappedServer>(const ModelInfo& model)>;

struct RouterOptions {
    RouterBackendFactory backend_factory{};
    // The used fraction of GPU memory, -1 for none; empty: query_nvidia_memory.
    std::function<double()> vram_sampler{};
    int vram_interval_ms = 2000;
    int eviction_interval_ms = 5000;
    // Empty: make_suspend_inhibitor.
    std::function<std::unique_ptr<SuspendInhibitor>()> suspend_inhibitor{};
};

// One call of Router::load_model.
struct LoadRequest {
    bool do_not_upgrade = true;
    // An alive loaded server whose options differ is restarted.
    bool reload_on_options_change = false;
    // Absent: the current server's flag, else the "pinned" option.
    std::optional<bool> pinned{};
    ResidencyClass residency = ResidencyClass::Standard;
    // Aborts the wait at the gate and the start; prevents the retry. May be null.
    std::atomic<bool>* cancel = nullptr;
    // The cancellation of the caller the load serves (its client's check, its
    // own flag), which stops the backend's install and downloads for the
    // load; null: only `cancel` stops anything. Lives until load_model returns.
    // A load for a dispatch takes its record's instead.
    const utils::HttpRequestCancel* caller = nullptr;
    // The release source the backend's install for the load takes ("github",
    // "modelscope"); empty: the backend_source setting's.
    std::string backend_source{};
    // The record of the request whose dispatch follows the load: its found
    // server gets the server the load started or found loaded, with a slot
    // held for that dispatch, as is_key_loaded_for_dispatch fills it, and its
    // cancellation is the caller's. Null: nothing is held.
    CallRecord* dispatch = nullptr;

    // What stops the backend's install and downloads besides `cancel`.
    const utils::HttpRequestCancel* caller_cancel() const { return dispatch ? &dispatch->cancel : caller; }
};

class Router {
public:
    using ServerPtr = std::shared_ptr<WrappedServer>;
    using LoadedPtr = std::shared_ptr<LoadedServer>;
    using JsonCall = std::function<nlohmann::json(WrappedServer&)>;
    using StreamCall = std::function<void(WrappedServer&)>;

    // Keeps the references; starts the VRAM monitor, the eviction engine and
    // the routing-helper reclaim worker. `backend_manager` may be null.
    Router(RuntimeConfig& config, ModelManager& model_manager, BackendManager* backend_manager,
           RouterOptions options = {});
    // Stops the threads, then unloads every model, waiting at most 5 s for the
    // requests of each server.
    virtual ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    void set_cloud_provider_registry(CloudProviderRegistry* registry) { cloud_providers_ = registry; }
    uint64_t model_set_generation() const;

    // --- Text generation (the answer, or the dispatch's error body) ---------
    // Each request call below is handed the record of the request it serves
    // (CallRecord; a call made outside any request makes one of its own),
    // whose cancellation stops the backend's outbound calls.
    nlohmann::json chat_completion(const nlohmann::json& request, CallRecord& call);
    nlohmann::json completion(const nlohmann::json& request, CallRecord& call);
    // No span and no usage reading.
    nlohmann::json responses(const nlohmann::json& request, CallRecord& call);
    // One of the three above, with the identity of the server that answered:
    // the parsed answer, or the child's own body where the record's decision
    // lets it go on (CallRecord::passes_reply_on), which the open span, if
    // any, is one input to.
    TextReply text_reply(TextKind kind, const nlohmann::json& request, CallRecord& call);
    // `body` is the request as JSON text; everything reaches the client through
    // the sink, relayed unchanged while the stream is observed for the live
    // rate, the statistics and the span. Exceptions of the dispatch pass.
    // `model`: the body's "model" as its route already read it, which spares
    // parsing the body when no span is opened.
    void chat_completion_stream(const std::string& body, httplib::DataSink& sink, CallRecord& call,
                                const std::string* model = nullptr);
    void completion_stream(const std::string& body, httplib::DataSink& sink, CallRecord& call,
                           const std::string* model = nullptr);
    void responses_stream(const std::string& body, httplib::DataSink& sink, CallRecord& call);

    // --- Embedding, reranking, classification ---------------------------------
    // The backend's answer, the "<Operation> not supported by <device>" body when
    // the server lacks the capability, or the dispatch's error body. A request
    // whose "model" is not a string throws the JSON library's type error.
    nlohmann::json embeddings(const nlohmann::json& request, const CallRecord& call);
    nlohmann::json reranking(const nlohmann::json& request, const CallRecord& call);
    nlohmann::json classify(const nlohmann::json& request, const CallRecord& call);
    // The document and the answer keep their member order.
    nlohmann::ordered_json systemone(const nlohmann::ordered_json& request, const CallRecord& call);

    // --- Media and speech -------------------------------------------------------
    // Dispatched: the backend's answer or an error body (wrong model type,
    // missing capability, the dispatch's own). A video backend that polls
    // checks the record's flag between polls.
    nlohmann::json audio_transcription(const nlohmann::json& request, const CallRecord& call);
    nlohmann::json image_generation(const nlohmann::json& request, const CallRecord& call);
    nlohmann::json image_edit(const nlohmann::json& request, const CallRecord& call);
    nlohmann::json image_variation(const nlohmann::json& request, const CallRecord& call);
    nlohmann::json video_generation(const nlohmann::json& request, const CallRecord& call);
    // Streamed to the sink by the backend. A wrong model type throws
    // InvalidRequestException, a missing capability UnsupportedOperationException;
    // the dispatch's own failures go to the sink as an error event.
    void text_to_speech_stream(const nlohmann::json& request, httplib::DataSink& sink, const CallRecord& call);
    void audio_generation_stream(const nlohmann::json& request, httplib::DataSink& sink, const CallRecord& call);
    void model_3d_generation_stream(const nlohmann::json& request, httplib::DataSink& sink, const CallRecord& call);
    // Answered from the loaded server under the router mutex; empty when the
    // model is not loaded, has another type or lacks the capability.
    std::vector<std::string> speech_formats(const std::string& model);
    std::vector<std::string> speech_stream_formats(const std::string& model);
    PcmStreamInfo speech_pcm_stream_info(const std::string& model, const std::string& format);
    std::vector<std::string> audio_generation_formats(const std::string& model);
    PcmStreamInfo audio_generation_pcm_stream_info(const std::string& model, const std::string& format);
    // Empty model: the most recently used server's address.
    std::string streaming_transcription_query(const std::string& model);

    // --- Slots and tokenizer, on the most recently used server ----------------
    // "No model loaded: No models loaded" when nothing is loaded; the
    // unsupported body when that server lacks the capability.
    nlohmann::json get_slots();
    nlohmann::json slots_action(int32_t slot_id, const std::string& action, const nlohmann::json& body,
                                const CallRecord& call);
    nlohmann::json tokenize(const nlohmann::json& request, const CallRecord& call);

    // --- Statistics -------------------------------------------------------------
    // Records a finished request's counts and timings for the loaded server of
    // the name (empty: the most recently used one); nothing when none holds it.
    virtual void record_model_usage(const std::string& model_name, const StreamingProxy::TelemetryData& usage);
    // Records a request under the identity of the server that served it;
    // nothing for an identity without a model name.
    void record_model_metrics(const TelemetryIdentity& identity, const StreamingProxy::TelemetryData& usage);
    // Counts a routing collection's decision for a conversation and whether it
    // switched the conversation to another model.
    void record_routing_decision(uint64_t conversation_key, const std::string& model_name);
    // {"loaded_models", "model_metrics", "totals"}: the Prometheus page's snapshot.
    nlohmann::json stats_json() const;
    // The router-wide metrics, routing totals and "live" streaming estimate.
    nlohmann::json performance_stats_json() const;
    LiveStreams& live_streams() { return stats_.live_streams(); }

    // --- Status records (the health page, the metrics page, MCP tools) ---------
    // One status object per server whose backend is alive, in list order; the
    // values of secret-bearing flags in "launch_command" and "recipe_options"
    // are shown as "***", so a caller that reloads a model must take its
    // options from get_loaded_recipe_options. [] when none qualifies.
    nlohmann::json get_all_loaded_models_info() const;
    // The JSON Schema of one of those objects, as the health page documents it.
    static nlohmann::json loaded_model_row_schema();
    // The "max_loaded_models" setting under each of the seven type names
    // ("llm" ... "classification"); -1 when unlimited.
    nlohmann::json max_models_json() const;
    // count_pinned_servers under each of the seven type names, of the standard
    // and of the routing-helper class; one consistent server list each.
    nlohmann::json pinned_models_json() const;
    nlohmann::json pinned_helper_models_json() const;

    // --- Names and queries (each takes the router mutex) --------------------
    // The scoped name of a bare name; "" stays "". Takes no router lock.
    std::string resolve_model_name_locked(const std::string& name) const;
    std::string resolve_model_name(const std::string& name) const;
    bool is_model_loaded(const std::string& name) const;
    bool has_alive_server() const;
    // The child's process id, -1 when the model has no alive server.
    int32_t get_model_pid(const std::string& name) const;
    // Empty options when the model has no alive server.
    models::RecipeOptions get_loaded_recipe_options(const std::string& name) const;
    // Empty name: the most recent server's; Llm when none is alive.
    ModelType get_model_type(const std::string& name) const;
    // The same for a name already resolved to its key (resolve_model_name);
    // `found`: a call record's found server, as execute takes it.
    ModelType get_model_type_of_key(const std::string& key, const FoundServer* found = nullptr) const;
    // Display name of the most recently used model; "" when none.
    std::string get_loaded_model() const;
    // Display name of the one loaded model of the type; "" when none or ambiguous.
    std::string find_loaded_model_of_type(ModelType type) const;
    // Nothing for an empty or unknown name or a failing model manager.
    std::optional<ModelInfo> find_model_info(const std::string& name) const;
    // The loaded server of the name; null when none.
    ServerPtr find_server(const std::string& name) const;
    // The router's record of it; null when none.
    LoadedPtr find_loaded(const std::string& name) const;
    size_t loaded_count() const;

    // --- Dispatch -------------------------------------------------------------
    // Runs `call` on the loaded server of the request's "model" under an
    // in-flight slot; reloads and retries once after a backend reset. Failures
    // it finds itself come back as error bodies; exceptions of `call` pass.
    // `record`: the request's call record, whose found server (what
    // is_key_loaded_with_residency found for it) spares looking the name up
    // while it still is what a look-up finds.
    nlohmann::json execute(const nlohmann::json& request, const JsonCall& call,
                           const CallRecord& record = CallRecord::none());
    // The same for a streamed answer that `call` writes to the sink itself;
    // failures go to the sink as one "data: {...}\n\n" event and end it.
    void execute_streaming(const std::string& body, httplib::DataSink& sink, const StreamCall& call,
                           const std::shared_ptr<telemetry::InferenceSpan>& span = nullptr,
                           const CallRecord& record = CallRecord::none());
    // True when the model was reloaded or another thread had replaced the
    // server (instance differs from `expected_instance`, 0 for none). Never throws.
    // A non-null `retry` is emptied, and on true gets the new server with an
    // in-flight slot held for the retry's dispatch (FoundServer::held), as
    // is_key_loaded_for_dispatch fills it, so that no other load evicts the
    // server before the retry reaches it.
    bool reload_model_after_watchdog_reset(const std::string& name, const models::RecipeOptions& options,
                                           uint64_t expected_instance, FoundServer* retry = nullptr);

    // --- Loading --------------------------------------------------------------
    // Returns once the model is loaded (or a helper load was skipped). Throws
    // ModelLoadRefusedException (a routing collection's among them: it is
    // never loaded itself), RouterResidencyConflictException,
    // SlotsPinnedException, ConfigurationException, "load cancelled", "Model
    // not found" for a model that left the model set before its turn came, or
    // the backend's failure when the retry fails too.
    void load_model(const std::string& model_name, const ModelInfo& model_info, models::RecipeOptions options,
                    const LoadRequest& request = {});
    // Returns once no load is running: a load that began before a model left
    // the set has then ended, and one that begins later finds it gone.
    void wait_out_running_load();
    // True when an alive server holds the model, after waiting out any load;
    // `found` as is_key_loaded_with_residency fills it. Throws "load cancelled".
    bool is_loaded_with_residency(const std::string& name, ResidencyClass residency,
                                  std::atomic<bool>* cancel = nullptr, FoundServer* found = nullptr);
    // The same for a name already resolved to its key (resolve_model_name);
    // a non-null `found` gets the server found loaded, for the request's
    // later steps, or is emptied.
    bool is_key_loaded_with_residency(const std::string& key, ResidencyClass residency, std::atomic<bool>* cancel,
                                      FoundServer* found = nullptr);
    // The same for a request whose dispatch comes next: `found` also holds an
    // in-flight slot on the server for that dispatch (FoundServer::held),
    // which keeps every other load from evicting the server in between. The
    // caller waits for no load and no exclusive session before the dispatch.
    bool is_key_loaded_for_dispatch(const std::string& key, ResidencyClass residency, std::atomic<bool>* cancel,
                                    FoundServer& found);
    // The effective load options of a model for a request (empty: its own).
    models::RecipeOptions effective_recipe_options(const ModelInfo& model, const models::RecipeOptions& request) const;
    // effective_recipe_options(model, empty request).get("ctx_size"), cheaper.
    nlohmann::json configured_ctx_size(const ModelInfo& model) const;
    // Changes whenever the configuration configured_ctx_size reads may have
    // changed (RuntimeConfig::generation).
    uint64_t settings_generation() const;
    // The loaded servers as the queries by name see them, without the router
    // mutex (PublishedServers): while it compares equal, every query by name
    // finds the same server with the same loaded options, "pinned" aside.
    LoadedServersStamp loaded_servers_stamp() const { return published_.stamp(); }
    // The effective options a load of the model would start it with. Throws
    // ModelLoadRefusedException with the load's reason when the load would
    // refuse them: options that do not resolve, a registration the recipe
    // refuses, or options its backend cannot start with. Every load asks it,
    // and so does a save of options, so both refuse with one message.
    models::RecipeOptions checked_load_options(const ModelInfo& model, const models::RecipeOptions& request) const;

    // --- Unloading, pins, sessions ----------------------------------------------
    // The server stops: from now on no model loads or reloads (a load throws
    // ShuttingDownException), and an eviction ends the requests its bounded
    // wait left running (WrappedServer::end_requests), each with its answer,
    // then waits for them as long again. For good; safe to call again.
    void begin_shutdown();
    // Empty name: every model. Throws "Model not loaded: <name>" for a name
    // with no server, and a runtime error naming the models left loaded when
    // an eviction had to be deferred.
    void unload_model(const std::string& name);
    // Throws "Model not loaded: <name>"; looks the name up exactly.
    void set_pinned(const std::string& name, bool pinned);
    // Unloads the least recently used unpinned models of each standard pool
    // that holds more than max_loaded_models now allows, idle ones before
    // those serving a request; pinned models stay.
    void apply_loaded_model_limit();
    // Model name to pinned flag over the alive servers.
    std::map<std::string, bool> loaded_model_pins() const;
    // Model name to {"options", "pinned"} of each job-loaded model it unloaded.
    std::map<std::string, nlohmann::json> unload_job_models(const std::map<std::string, int32_t>& job_models,
                                                            const std::map<std::string, bool>& prior_pins);
    // Blocks other threads' requests, loads, unloads and pin changes once no
    // load runs and no request is in flight; false when cancelled.
    bool acquire_exclusive_session(std::atomic<bool>* cancel = nullptr);
    void release_exclusive_session();

    // --- Routing helpers -------------------------------------------------------
    void set_referenced_routing_helpers(const std::set<std::string>& names, uint64_t generation);
    // Runs on the reclaim worker.
    void reclaim_stale_helper_if_idle(const std::string& name);
    // Alive, metered, pinned servers of the pool.
    int count_pinned_servers(ModelType type, ResidencyClass residency) const;

    // Hands the eviction engine a GPU memory sample as if measured.
    void simulate_vram_pressure(double fraction);

private:
    friend class EvictionEngine;
    using Lock = std::unique_lock<std::mutex>;

    // Lookups; the caller holds the router mutex.
    // What a look-up of a name finds: the first alive server of that name in
    // list order, else the first of that name; whether it was alive then;
    // whether no other server of that name precedes it. A `found` that is
    // still what the look-up would find is taken without one.
    struct ServerLookup {
        LoadedPtr loaded;
        bool alive = false;
        bool first = false;
    };
    ServerLookup look_up_locked(const std::string& name, const FoundServer* found = nullptr) const;
    LoadedPtr find_server_locked(const std::string& name) const;
    // Gives the server list a new generation; after every change of servers_ or leaving_.
    void note_list_change_locked();
    LoadedPtr most_recent_server_locked() const;
    bool is_referenced_routing_helper(const std::string& name) const;
    void wait_out_session(Lock& lock);
    // Waits while another thread's eviction drains a server of that name (then it is gone or kept),
    // and out another thread's session.
    void wait_out_leaving(Lock& lock, const std::string& name);
    bool session_blocks_caller() const;
    int count_pinned_servers_locked(ModelType type, ResidencyClass residency) const;
    nlohmann::json status_record_locked(const LoadedServer& loaded) const;
    nlohmann::json pinned_counts(ResidencyClass residency) const;

    // Operation steps.
    nlohmann::json run_classifier_operation(const nlohmann::json& request, const std::string& operation,
                                            bool read_usage, const JsonCall& call, const CallRecord& record);
    void text_stream(TextStreamKind kind, const std::string& body, httplib::DataSink& sink, CallRecord& call,
                     const std::string* model);
    // Runs `call` on the capability of the most recently used server under an
    // in-flight slot, after waiting out another thread's exclusive session.
    template <typename Capability>
    nlohmann::json on_most_recent_server(const char* operation, const std::function<nlohmann::json(Capability&)>& call);
    template <typename Result>
    Result query_server(const std::string& model, bool most_recent_when_empty,
                        const std::function<Result(WrappedServer&)>& query) const;

    // Dispatch steps.
    struct Attempt;
    // `found`: the request's found server for the first attempt, the reload's for the retry.
    Attempt begin_attempt(const std::string& model, const FoundServer& found);
    // The attempt on the slot the request's load held for it; none when no
    // slot is held or it is on another model's server, which gets it back.
    std::optional<Attempt> take_held_slot(const std::string& model, const std::string& key, const FoundServer& found);
    // `retry`: where a reload after a reset holds the new server for the
    // retry; null on the retry itself, which reloads nothing. `again`: the
    // reload was made and the call is to be made once more.
    nlohmann::json run_json_attempt(Attempt& attempt, const std::string& model, const JsonCall& call,
                                    FoundServer* retry, bool& again);
    bool run_stream_attempt(Attempt& attempt, const std::string& model, httplib::DataSink& sink, const StreamCall& call,
                            const std::shared_ptr<telemetry::InferenceSpan>& span, FoundServer* retry);
    // The reload after the attempt's server was reset, its server held in
    // `retry`; false without a `retry` or when the reload failed.
    bool reload_for_retry(const Attempt& attempt, FoundServer* retry);
    // execute_streaming for the model its caller already read from the body.
    void stream_to_model(const std::string& model, httplib::DataSink& sink, const StreamCall& call,
                         const std::shared_ptr<telemetry::InferenceSpan>& span,
                         const CallRecord& record = CallRecord::none());

    // Loading steps; the caller holds the router mutex.
    bool wait_for_load_turn(Lock& lock, std::atomic<bool>* cancel);
    // One load as decided under the router mutex, shared by the steps after the decision.
    struct LoadPlan {
        const std::string& name;
        const ModelInfo& model;
        const LoadRequest& request;
        bool helper = false;  // a routing helper's load
        bool pinned = false;
        bool auto_sized = false;  // the context size was chosen for the model
    };
    bool should_skip_routing_helper(const LoadPlan& plan) const;
    // The load check: after the load gate, the alive server of the key moved
    // to the residency and used now; null when none. `found` as
    // is_key_loaded_with_residency fills it.
    LoadedPtr check_loaded_locked(Lock& lock, const std::string& key, ResidencyClass residency,
                                  std::atomic<bool>* cancel, FoundServer* found);
    // `found` gets the server, listed and what a look-up finds, with an
    // in-flight slot held for the request's dispatch.
    void hold_for_dispatch_locked(const LoadedPtr& loaded, FoundServer& found);
    void end_load_locked();
    // Fills the plan's helper and pinned choices.
    void load_locked(Lock& lock, LoadPlan plan, models::RecipeOptions options);
    bool decide_pinned(const std::string& name, const models::RecipeOptions& options, const LoadRequest& request) const;
    bool reuse_or_evict_existing(Lock& lock, const LoadPlan& plan, const models::RecipeOptions& options);
    void apply_slot_policies(Lock& lock, const std::string& name, const ModelInfo& model, bool helper_load);
    void evict_for_exclusive_host(Lock& lock, const std::string& name, const ModelInfo& model, bool helper_load);
    void evict_for_npu_policy(Lock& lock, const std::string& name, const ModelInfo& model, bool helper_load);
    bool has_npu_server_locked() const;
    LoadedPtr find_coexist_server_of_type_locked(ModelType type) const;
    int64_t size_context(const std::string& name, const ModelInfo& model, models::RecipeOptions& options);
    LoadedPtr build_server(const LoadPlan& plan, const models::RecipeOptions& options);
    std::unique_ptr<WrappedServer> create_backend_server(const ModelInfo& model);
    StartOutcome start_server(LoadedServer& loaded, const LoadPlan& plan, const models::RecipeOptions& options);
    void finish_successful_load(const LoadedPtr& loaded, const LoadPlan& plan, bool retried);
    void handle_failed_start(Lock& lock, const LoadPlan& plan, models::RecipeOptions options,
                             const StartOutcome& failure);
    // The load again after every unpinned model went; `first_failure` is the
    // first attempt's message, told only when the retry succeeds.
    void retry_load(Lock& lock, const LoadPlan& plan, models::RecipeOptions options, const std::string& first_failure);
    void install_release_hook(LoadedServer& loaded);

    // Eviction; the caller holds the router mutex through `lock`, which the
    // drain wait releases. True when the server left the list.
    bool evict_server(Lock& lock, const LoadedPtr& loaded, double wait_seconds);
    // The display names of the models whose eviction it deferred, in list order.
    std::vector<std::string> evict_all_servers(Lock& lock);
    void evict_retry_victims(Lock& lock);
    void evict_all_npu_servers(Lock& lock);
    void prune_unavailable_servers_locked(Lock& lock);
    void evict_if_committed(const std::string& name);

    // Residency pools; the caller holds the router mutex.
    bool in_pool(const LoadedServer& loaded, ModelType type, ResidencyClass residency, const std::string& name) const;
    int count_pool_servers(ModelType type, ResidencyClass residency, const std::string& name) const;
    LoadedPtr find_lru_victim(ModelType type, ResidencyClass residency, const std::string& name) const;
    // The standard pool's model a lowered limit unloads first: the least recently used idle one, else
    // the least recently used busy one.
    LoadedPtr find_limit_victim(ModelType type) const;
    void ensure_residency_capacity(Lock& lock, ModelType type, ResidencyClass residency, const std::string& name);
    void transition_server_residency_locked(Lock& lock, const LoadedPtr& loaded, ResidencyClass residency);
    bool helper_reclaimable_locked(LoadedServer& loaded);
    void prune_stale_routing_helpers_locked(Lock& lock);

    RuntimeConfig& config_;
    ModelManager& model_manager_;
    BackendManager* backend_manager_;
    CloudProviderRegistry* cloud_providers_ = nullptr;
    RouterOptions options_;

    RouterStatistics stats_;  // its own mutexes, never held with mutex_

    mutable std::mutex mutex_;  // the router mutex: guards every member below
    std::vector<LoadedPtr> servers_;
    // Servers whose eviction waits for their requests: no new slot, not found.
    std::set<const LoadedServer*> leaving_;
    std::condition_variable left_cv_;  // signalled when a server leaves leaving_, gone or kept
    // Of servers_ and leaving_ together, unique across routers; 0 before the first change.
    uint64_t list_generation_ = 0;
    PublishedServers published_;  // servers_ as it was at the last change; its own synchronisation
    bool load_in_progress_ = false;
    std::condition_variable load_cv_;
    std::set<std::string> referenced_helpers_;
    uint64_t helper_generation_ = 0;
    bool stopping_ = false;  // begin_shutdown, or the destructor, was called
    bool exclusive_ = false;
    std::thread::id session_owner_{};
    std::condition_variable exclusive_cv_;

    std::unique_ptr<VramMonitor> vram_monitor_;
    std::unique_ptr<EvictionEngine> eviction_engine_;
    std::unique_ptr<SuspendInhibitor> suspend_inhibitor_;
    std::shared_ptr<RoutingHelperReclaimExecutor> reclaim_executor_;
};

// Reclaims released routing helpers on its own worker thread, one name at a
// time in name order; a name pending twice is reclaimed once.
class RoutingHelperReclaimExecutor {
public:
    explicit RoutingHelperReclaimExecutor(std::function<void(const std::string&)> reclaim);
    ~RoutingHelperReclaimExecutor();
    void enqueue(const std::string& name);
    // Drops what is pending and joins the worker; never call it on the worker.
    void stop();

private:
    void run();

    std::function<void(const std::string&)> reclaim_;
    std::mutex mutex_;  // guards pending_ and stopped_
    std::condition_variable cv_;
    std::set<std::string> pending_;
    bool stopped_ = false;
    utils::WorkerThread worker_;
};

}  // namespace nimbo
