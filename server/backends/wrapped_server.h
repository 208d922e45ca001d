#pragma once
// The base of every backend server, one object per loaded model, and the
// capability interfaces that backend kinds add. The base owns at most one child
// process on a loopback port: it picks the port, starts the child and waits for
// its health path, watches it with a watchdog while requests are in flight,
// forwards plain, multipart, GET and streamed requests to it and maps every
// failure to a JSON error body. It also knows the model it loaded: its name,
// checkpoint, type, device and load options.
//
// Lock order: the router's mutexes, then loaded_mutex_; watchdog_mutex_ before
// process_mutex_. No lock is held while a child is started, stopped or called.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nimbo/device_type.h"
#include "nimbo/model_type.h"
#include "server/backends/call_record.h"
#include "server/backends/server_process.h"
#include "server/backends/streaming_proxy.h"
#include "server/backends/telemetry_identity.h"
#include "server/recipes/recipe_catalog.h"
#include "server/recipes/recipe_options.h"
#include "server/utils/http/cancel_signal.h"
#include "server/utils/http/forwarded_body.h"
#include "server/utils/http/http_client.h"
#include "server/utils/lifetime/worker_thread.h"

namespace httplib {
class DataSink;
}  // namespace httplib

namespace nimbo {

class ModelManager;
class BackendManager;
struct ModelInfo;
enum class TextKind;

// What a child's 200 JSON reply must be to be read: an object, as every
// child path answers but llama-server's /embedding, whose reply is an array.
// Any other is a failure of the child, as a reply that is no JSON is.
enum class ChildReply : std::uint8_t { Object, ObjectOrArray };
struct TextReply;

// The most of a child's plain (not streamed) reply that is read whole, far
// past the largest real one (embeddings of thousands of inputs, ten large
// images), and what every such reply holds together: twice that, so one
// reply at its bound never has another refused. A reply past either is
// answered with a 502 that names the bound.
inline constexpr size_t kMaxChildReplyBytes = size_t{256} << 20;
inline constexpr size_t kMaxTotalHeldChildReplyBytes = 2 * kMaxChildReplyBytes;
// The process's budget of kMaxTotalHeldChildReplyBytes.
utils::HeldAnswerBudget& child_reply_budget();
// A reply past those bounds where the caller answers in its own error format:
// "<server>'s reply was refused: <the bound's words>", answered with kStatus.
class ChildReplyTooLarge : public std::runtime_error {
public:
    ChildReplyTooLarge(const std::string& server, const utils::HttpResponseTooLargeException& error);
    static constexpr int kStatus = 502;
};

// --- Capability interfaces ------------------------------------------------
// A loaded server's capabilities are the interfaces its class derives from;
// the router finds them by dynamic type. They share one virtual ICapability.
// Each call is handed the record of the request it serves (CallRecord),
// whose cancellation stops its calls to the child.

class ICapability {
public:
    virtual ~ICapability() = default;
};

class ICompletionServer : public virtual ICapability {
public:
    // OpenAI-style chat completion; the answer JSON or an error JSON.
    virtual nlohmann::json chat_completion(const nlohmann::json& request, const CallRecord& call) = 0;
    // OpenAI-style text completion; the answer JSON or an error JSON.
    virtual nlohmann::json completion(const nlohmann::json& request, const CallRecord& call) = 0;
};

class IEmbeddingsServer : public virtual ICapability {
public:
    // "data" vectors and optional "usage", or an error JSON; throws on transport failures.
    virtual nlohmann::json embeddings(const nlohmann::json& request, const CallRecord& call) = 0;
};

class IRerankingServer : public virtual ICapability {
public:
    // The backend's answer (optional "usage") or an error JSON.
    virtual nlohmann::json reranking(const nlohmann::json& request, const CallRecord& call) = 0;
};

class IClassificationServer : public virtual ICapability {
public:
    // The backend's answer or an error JSON.
    virtual nlohmann::json classify(const nlohmann::json& request, const CallRecord& call) = 0;
};

class ISystemOneServer : public virtual ICapability {
public:
    // The backend's answer (optional "usage" with "input_tokens") or an error
    // JSON; both the request and the answer keep their member order.
    virtual nlohmann::ordered_json systemone(const nlohmann::ordered_json& request, const CallRecord& call) = 0;
};

class ISlotsServer : public virtual ICapability {
public:
    // The backend's slot list, asked with a GET that nothing cancels.
    virtual nlohmann::json get_slots() = 0;
    // One action ("save", "restore", "erase" ...) on a slot; the backend's answer.
    virtual nlohmann::json slots_action(int32_t slot_id, const std::string& action, const nlohmann::json& body,
                                        const CallRecord& call) = 0;
};

class ITokenizerServer : public virtual ICapability {
public:
    virtual nlohmann::json tokenize(const nlohmann::json& request, const CallRecord& call) = 0;
};

class ITranscriptionServer : public virtual ICapability {
public:
    // The request as the caller built it: "model", the upload's bytes in
    // base64 under "file_data" with its "filename", and the client's options;
    // the answer JSON or an error JSON.
    virtual nlohmann::json audio_transcriptions(const nlohmann::json& request, const CallRecord& call) = 0;
};

class IStreamingTranscriptionServer : public virtual ICapability {
public:
    // "tcp://127.0.0.1:" + port of the backend's streaming socket; never blocks.
    virtual std::string streaming_transcription_address() const = 0;
};

// What a speech or audio backend says about raw PCM output for a format; the
// empty record means it offers none.
struct PcmStreamInfo {
    std::string content_type{};
    std::map<std::string, std::string> headers{};  // extra response headers, by name
};

class ITextToSpeechServer : public virtual ICapability {
public:
    // Writes the synthesized speech to the sink; throws on failure.
    virtual void audio_speech(const nlohmann::json& request, httplib::DataSink& sink, const CallRecord& call) = 0;
    // Format names, in the backend's order; empty by default. Never block.
    virtual std::vector<std::string> supported_response_formats() const { return {}; }
    virtual std::vector<std::string> supported_stream_formats() const { return {}; }
    virtual PcmStreamInfo pcm_stream_info(const std::string& format) const {
        (void)format;
        return {};
    }
};

class IAudioGenerationServer : public virtual ICapability {
public:
    // Writes the generated audio to the sink; throws on failure.
    virtual void audio_generations(const nlohmann::json& request, httplib::DataSink& sink, const CallRecord& call) = 0;
    virtual std::vector<std::string> supported_response_formats() const { return {"wav"}; }
    virtual PcmStreamInfo pcm_stream_info(const std::string& format) const {
        (void)format;
        return {};
    }
};

class IImageServer : public virtual ICapability {
public:
    virtual nlohmann::json image_generations(const nlohmann::json& request, const CallRecord& call) = 0;
    virtual nlohmann::json image_edits(const nlohmann::json& request, const CallRecord& call) = 0;
    virtual nlohmann::json image_variations(const nlohmann::json& request, const CallRecord& call) = 0;
};

class IVideoServer : public virtual ICapability {
public:
    // A polling implementation checks the record's flag between polls.
    virtual nlohmann::json video_generations(const nlohmann::json& request, const CallRecord& call) = 0;
};

class IUpscaleServer : public virtual ICapability {
public:
    // Base64 PNG of the upscaled image, empty on failure; factor 0 is the model's own.
    // An image that is not base64 throws InvalidRequestException.
    virtual std::string upscale(const std::string& image_base64, const std::string& model_path, double factor,
                                const CallRecord& call) = 0;
};

class IModel3DServer : public virtual ICapability {
public:
    // Writes the generated 3D model to the sink.
    virtual void model_3d_generations(const nlohmann::json& request, httplib::DataSink& sink,
                                      const CallRecord& call) = 0;
};

// Raised by forward_streaming_request when the backend is dead or was reset
// before any byte of the child reached the client; the router reloads the
// model and retries once. The message is the reset reason.
class BackendStreamRetryableReset : public std::runtime_error {
public:
    explicit BackendStreamRetryableReset(const std::string& reason) : std::runtime_error(reason) {}
};

// The settings of one watchdog start.
struct WatchdogConfig {
    std::string health_path;
    bool enabled = true;
    bool watch_streaming = true;  // streamed requests count as watched activity
};

// The watchdog's environment settings after defaults and lower bounds.
struct WatchdogSettings {
    int32_t grace_seconds = 90;
    int32_t poll_seconds = 5;
    int32_t probe_timeout_seconds = 2;
    int32_t max_failures = 3;
};

// NIMBARI_BACKEND_WATCHDOG: false for "0", "false", "off", "no" (any case).
bool watchdog_enabled_from_env();
// The four integer settings, read from the environment now.
WatchdogSettings watchdog_settings_from_env();

class WrappedServer;

// Counts one forwarded request (or one long backend operation) as activity for
// the watchdog from construction to destruction, stamping progress at both ends.
class BackendActivityScope {
public:
    static constexpr int32_t kNonStreaming = 0;
    static constexpr int32_t kStreaming = 1;

    BackendActivityScope(WrappedServer& server, int32_t kind);
    ~BackendActivityScope();
    BackendActivityScope(const BackendActivityScope&) = delete;
    BackendActivityScope& operator=(const BackendActivityScope&) = delete;

private:
    WrappedServer* server_;
    int32_t kind_;
};

// How long most children may take to answer their health path after their
// start: a large model's load included.
inline constexpr int kChildReadinessSeconds = 600;

// One child's start in the five steps every backend's load takes, run by
// WrappedServer::launch_child in this order; a backend fills in only what is its own.
struct ChildLaunch {
    // 1. Install: the recipe's backend variant (install_backend_variant); none for an empty recipe.
    std::string recipe{};
    std::string variant{};
    // 2. Checkpoint: finds and checks the files the child loads, and whatever else
    //    must be refused before a port is held, and returns the path the command
    //    names (throwing when something is missing); empty: no checkpoint.
    std::function<std::string()> checkpoint{};
    // 3. Port: `ports` consecutive loopback ports (1: choose_port); a search that finds
    //    none throws `port_failure`, or the base's own message when that is empty.
    int ports = 1;
    std::string port_failure{};
    // 4. Launch: the command for the checkpoint's path and the child's first
    //    port; its port is set to that port. Required.
    std::function<BackendLaunchSpec(const std::string& checkpoint, int port)> spec{};
    // 5. Start: the process (empty: a native one that captures its output and shows
    //    it at the debug log level), the readiness time-out in seconds (0: the global
    //    one), and what a failed start of the command (the process's making included)
    //    does before its error goes on: it may throw a better one instead.
    std::function<std::unique_ptr<ServerProcess>()> process{};
    int timeout_seconds = kChildReadinessSeconds;
    std::function<void(const BackendLaunchSpec& spec, const std::runtime_error& error)> on_start_failure{};
};

// The child's process id and the argument list it was started with.
struct ProcessInfo {
    int32_t pid = 0;
    std::vector<std::string> launch_command{};
};

class WrappedServer : public ICompletionServer {
public:
    using TelemetryCallback = std::function<void(const StreamingProxy::TelemetryData&)>;
    using MetricsReader = std::function<std::map<std::string, nlohmann::json>(const std::string&)>;

    // No child, port 0, host "127.0.0.1"; the next process-wide instance id
    // (the first server gets 1). No I/O.
    WrappedServer(std::string server_name, std::string log_level, ModelManager* model_manager,
                  BackendManager* backend_manager);
    // Stops the watchdog and the child.
    ~WrappedServer() override;
    WrappedServer(const WrappedServer&) = delete;
    WrappedServer& operator=(const WrappedServer&) = delete;

    // --- Virtual operations, in slot order ---
    // The base answers text_refusal ("chat completion", "text completion",
    // "responses"); it does not throw.
    nlohmann::json chat_completion(const nlohmann::json& request, const CallRecord& call) override;
    nlohmann::json completion(const nlohmann::json& request, const CallRecord& call) override;
    // False once reset by the watchdog; else whether a child is held and runs
    // (as ServerProcess::seen_running tells).
    virtual bool is_alive() const;
    // "watchdog_reset", "stopped", "exited", "ready" or "busy".
    virtual std::string backend_health() const;
    // Starts the child for the model and returns once it serves; throws on
    // failure. Called without the router's or the server's lock held.
    virtual void load(const std::string& model_name, const ModelInfo& model_info, const models::RecipeOptions& options,
                      bool do_not_upgrade) = 0;
    // Stops the child (stop_process).
    virtual void unload();
    // True when the server is now downsized; the base changes nothing.
    virtual bool downsize();
    virtual void restore_from_downsize();
    virtual nlohmann::json responses(const nlohmann::json& request, const CallRecord& call);
    // The answer of chat_completion, completion or responses for the call. A
    // backend may give the child's body instead where it would change nothing
    // in it (text_reply.h) and the record's decision lets it
    // (CallRecord::passes_reply_on); the base never does. The record's text,
    // where given, is the client's own text of `request`, which reads exactly
    // as it: a backend that sends the request on unchanged may send it instead.
    virtual TextReply text_reply(TextKind kind, const nlohmann::json& request, const CallRecord& call);
    // The recipe's device flags, else `device`.
    virtual DeviceType device_type() const;
    // The recipe's slot policy, else standard.
    virtual backends::SlotPolicy slot_policy() const;
    // Relays the child's streamed reply to the sink: server-sent events with
    // `event_stream`, else raw bytes. timeout_seconds is the stall limit (0: the
    // global time-out); a stream that meets it ends, and the child is reset
    // only when it answered no request meanwhile and the watchdog watches
    // streams. Throws BackendStreamRetryableReset when the backend is dead or
    // reset before the first child byte; every other failure ends the stream
    // with one error event and no "[DONE]". The call's record cancels the
    // transfer and tells of the client's connection.
    virtual void forward_streaming_request(const std::string& path, const std::string& body, httplib::DataSink& sink,
                                           bool event_stream, int timeout_seconds, const CallRecord& call,
                                           const TelemetryCallback& on_telemetry = {});
    virtual std::map<std::string, nlohmann::json> get_additional_telemetry();
    // The child's metrics page URL; empty when it has none.
    virtual std::string metrics_url() const;
    // Reads a metrics page into named values; empty when the backend has none.
    virtual MetricsReader metrics_reader() const;

    // --- Child lifecycle, for the backends' load ---
    // Reserves a free loopback port from 8001 upward (held back from every other
    // server, and recorded with its child, until the child stopped) and stores it. Throws
    // "Failed to find free port for " + name.
    int choose_port();
    // As choose_port for a child that listens on `count` consecutive ports:
    // the first free port P from 8001 upward whose next count - 1 ports are
    // free too (at most 50 tries), all held until the child stops. Returns P,
    // the child's port; throws "Failed to find <count> consecutive free ports
    // for " + name.
    int choose_consecutive_ports(int count);
    // Starts the child with `process`, waits for its health path (timeout 0:
    // the global time-out) and starts the watchdog. A child that takes an API
    // key (spec.api_key_env) gets a random one in its environment, which every
    // forwarded request then carries. Throws name + " failed to start" when
    // the child dies, the load is cancelled or the wait times out, followed by
    // ": " and the child's last error lines when it said any (not for a cancel).
    void start_process(std::unique_ptr<ServerProcess> process, const BackendLaunchSpec& spec, int timeout_seconds);
    // Runs the launch's five steps and returns the child's port once it serves.
    // A step's error reaches the caller; one after the port was chosen frees it.
    int launch_child(const ChildLaunch& launch);
    // The resolved path of the model's checkpoint `role`; throws
    // MissingFileException missing_text + the declared checkpoint when it is
    // not on disk, and the file system's error when it cannot tell.
    static std::string require_checkpoint(const ModelInfo& model, const std::string& role, const char* missing_text);
    enum class Readiness { Ready, Failed, NoDescriptor };
    // Polls the health path every 100 ms; Ready once it answers 200, NoDescriptor
    // as soon as no socket can be made to ask it.
    Readiness wait_for_ready(const std::string& health_path, int timeout_seconds);
    // Stops the watchdog and the child and frees the port; safe at any time,
    // also repeatedly. Keeps a watchdog reset and its reason. Returns what the
    // stopped child's last output says of errors (ServerProcess::error_summary),
    // empty without a child.
    std::string stop_process();

    // --- Queries ---
    int port() const;
    // "http://" + host (IPv6 in brackets) + ":" + port.
    std::string base_url() const;
    // base_url() + path, built in one string.
    std::string child_url(std::string_view path) const;
    // base_url() + "/v1".
    std::string v1_url() const;
    // 0 without a child.
    int32_t pid() const;
    ProcessInfo process_info() const;
    std::string watchdog_reset_reason() const;
    // The child's last error lines, read when the watchdog reset stopped it; empty otherwise.
    std::string watchdog_reset_child_errors() const;
    bool is_watchdog_reset() const { return watchdog_reset_.load(std::memory_order_acquire); }
    // The log level is "debug" or "trace".
    bool is_debug_log_level() const;
    // The router's load-cancel flag is installed and set.
    bool load_cancelled() const;
    // Makes sure the recipe's backend is on disk before the child starts,
    // through the server's backend manager (else the process-wide one, else a
    // manager of its own), with the router's load-cancel flag, the loading
    // caller's cancellation and the release source the load names.
    void install_backend_variant(const std::string& recipe, const std::string& variant);
    // The loading caller's cancellation (load_caller), which stops the
    // load's installs and downloads; one that never cancels without a caller.
    const utils::HttpRequestCancel& load_caller_cancel() const;
    // {"error": {"code": "model_not_applicable", "message", "type": "unsupported_operation"}}.
    nlohmann::json unsupported_operation_error(const std::string& operation) const;
    const std::string& name() const { return server_name_; }

    // --- Watchdog and activity ---
    // Stores the settings and starts the watchdog thread unless disabled (by
    // the config or NIMBARI_BACKEND_WATCHDOG); a running thread takes the new
    // settings at its next check.
    void start_backend_watchdog(const WatchdogConfig& config);
    // Marks the backend unavailable: records the reason, stops the child and
    // frees the port. Only the first call has an effect.
    void request_backend_reset_from_watchdog(const std::string& reason);
    // A call to the child that failed with `error`: when the child is gone
    // (the backend was reset, the child exited, or the connection to it
    // failed) the backend is reset, once, so that the router reloads it, and
    // true; false for a cancellation or any other failure.
    bool reset_if_child_gone(const std::exception& error);
    // The child's answer to a multipart POST of `fields` to `url`, sent under
    // `serial` when given, read within a child reply's bounds; nothing when
    // the call failed because the child is gone (reset_if_child_gone), for the
    // caller's backend-unavailable answer, which the router reloads and
    // retries on. Any other failure throws (a reply past the bounds
    // ChildReplyTooLarge).
    std::optional<utils::HttpResponse> post_multipart_to_child(const std::string& url,
                                                               const std::vector<utils::MultipartField>& fields,
                                                               const CallRecord& call, std::mutex* serial = nullptr);
    // Stamps progress now, or at `at`; a relaxed store, taken for every streamed chunk.
    void note_progress();
    void note_progress(std::chrono::steady_clock::time_point at);
    // When progress was last stamped: a request began or ended, a reply or a
    // streamed chunk came, or a health probe answered.
    std::chrono::steady_clock::time_point last_progress() const;
    void set_streaming_active(bool active);

    // --- Ending at shutdown ---
    // Ends, for good, the requests still running on it (the server stops and
    // they outlasted its wait): their calls to the child stop at once, and
    // each answers that the server is shutting down, a plain call with that
    // error body and a stream with one error event. A call with a cancel flag
    // of its own (a job's) keeps it, and ends when the child stops. Any thread.
    void end_requests();
    bool requests_ended() const { return requests_ended_.fired(); }

    // --- Forwarding (the time-out is in seconds; 0 the global default, -1 none) ---
    // Failures come back as an error body, never as an exception. The call's
    // record cancels a post.
    nlohmann::json forward_body(const std::string& path, const std::string& body, const CallRecord& call,
                                int timeout_seconds = 0, ChildReply shape = ChildReply::Object);
    nlohmann::ordered_json forward_body_ordered(const std::string& path, const std::string& body,
                                                const CallRecord& call, int timeout_seconds = 0);
    // Serialises compactly (invalid UTF-8 throws the JSON library's error) and posts.
    nlohmann::json forward_request(const std::string& path, const nlohmann::json& request, const CallRecord& call,
                                   int timeout_seconds = 0, ChildReply shape = ChildReply::Object);
    nlohmann::ordered_json forward_request(const std::string& path, const nlohmann::ordered_json& request,
                                           const CallRecord& call, int timeout_seconds = 0);
    // The post of forward_body in two steps: nothing when the child answered
    // 200, its body then moved into `reply`; else the error body forward_body
    // answers with. parse_reply then answers the body as forward_body does:
    // parsed, or the error body of a text that does not parse. The call's
    // record cancels the post.
    std::optional<nlohmann::json> post_for_reply(std::string_view path, const std::string& body, int timeout_seconds,
                                                 std::string& reply, const CallRecord& call);
    nlohmann::json parse_reply(const std::string& reply);
    // A GET that the client cannot cancel.
    nlohmann::json forward_get_request(const std::string& path, int timeout_seconds = 0);
    // Reads the child's Prometheus page, asked with its key (1 s to connect,
    // 1 s per read) and counted as no activity; "" unless it answers 200
    // with the whole page, of at most kBackendPageMaxBytes, by the page's
    // deadline: a child that sends its page slowly ties up no thread past it.
    // It holds copies of the child's address and key, so it may run on any
    // thread and outlive this server; empty while the child has no address.
    std::function<std::string()> metrics_page_reader() const;
    nlohmann::json forward_multipart_request(const std::string& path, const std::vector<utils::MultipartField>& fields,
                                             const CallRecord& call, int timeout_seconds = 0);

    // Where a body for the child's `path` may go on as the client sent it,
    // while it still arrives (utils::ForwardedBody); none for a backend that
    // does not send its bodies on as they came.
    virtual std::optional<utils::ForwardedBody::Target> unchanged_body_target(const std::string& path) const;

    // --- Error bodies ---
    // A non-200 reply: "message" from the body (else name + " request failed"),
    // "type", "status_code" (child_error_status), "details" {"backend",
    // "response"}, the child's own "type" and "code" while the status is its
    // own, and the context-length mapping.
    static nlohmann::json backend_http_error_json(const std::string& name, int status, const nlohmann::json& body);
    // The reset backend's body with "code" "backend_watchdog_reset" in "details".
    nlohmann::json backend_unavailable_error_json() const;

    // --- The loaded model (loaded_mutex_) ---
    // Written before the child starts (by the router, or by a route that
    // loads a model by itself); read by the backend for its launch.
    void set_loaded_model(const std::string& name, const std::string& main_checkpoint, ModelType type,
                          DeviceType device_flags, models::RecipeOptions loaded_options);
    std::string loaded_model_name() const;
    std::string loaded_checkpoint() const;
    ModelType loaded_model_type() const;
    DeviceType device_flags() const;
    models::RecipeOptions loaded_recipe_options() const;
    // loaded_recipe_options().recipe, without a copy of the options.
    std::string loaded_recipe() const;
    // The five facts above as telemetry names them, made once and shared
    // until set_loaded_model or set_device_flags changes one of them.
    std::shared_ptr<const TelemetryIdentity> telemetry_identity() const;
    // "pinned" true in the loaded options, or taken out of them.
    void set_pinned_option(bool pinned);
    // The router's load-cancel flag, the cancellation of the caller the load
    // serves (its client's check, its own flag) and the release source its
    // backend's install takes (empty: the backend_source setting's),
    // installed before load and taken away after it; the pointers are not
    // owned. The caller's cancellation and the source are read only by the
    // load's own steps, on the loading thread.
    void set_load_caller(const std::atomic<bool>* flag, const utils::HttpRequestCancel* caller = nullptr,
                         std::string backend_source = "") {
        load_cancel_flag_.store(flag);
        load_caller_ = caller;
        load_backend_source_ = std::move(backend_source);
    }
    // A streamed request is being relayed (set_streaming_active).
    bool is_streaming() const;

    // The recipe's row, set by create_server_for_recipe right after construction; null before.
    const backends::RecipeDef* recipe_def() const { return recipe_def_; }
    void set_recipe_def(const backends::RecipeDef* def) { recipe_def_ = def; }
    // Process-wide, never reused: tells a replaced server from its successor.
    uint64_t instance_id() const { return instance_id_; }

protected:
    const std::string server_name_;  // the child program, named in every message
    const std::string log_level_;
    ModelManager* const model_manager_;      // not owned
    BackendManager* const backend_manager_;  // not owned

    // The answer of the base's chat_completion, completion and responses, for
    // `operation` "chat completion", "text completion" or "responses"; the base
    // answers unsupported_operation_error. A backend that serves none of them
    // words its refusal here once.
    virtual nlohmann::json text_refusal(const std::string& operation) const;
    // The text_refusal of the media backends: UnsupportedOperationException's
    // answer, "<Operation> not supported by <provider>", the operation's first
    // letter capitalised.
    static nlohmann::json text_unsupported_by(const std::string& operation, const std::string& provider);

    // The device the started child runs on, as the backend found it.
    void set_device_flags(DeviceType device);

    // The headers that authorise a request to the child (its API key); empty
    // when the child takes no key.
    utils::HttpHeaders child_auth_headers() const;

    // Guards child_port_, child_host_, child_api_key_, child_process_ and child_link_.
    mutable std::mutex process_mutex_;
    int child_port_ = 0;
    std::string child_host_ = "127.0.0.1";
    std::string child_api_key_{};  // known only to this server and the child
    std::unique_ptr<ServerProcess> child_process_;
    std::vector<int> extra_reserved_ports_{};  // held with the child's port by choose_consecutive_ports

private:
    friend class BackendActivityScope;

    // The child's address and key as calls to it go out with, formed once
    // for the address and key it was made of; a call holds the one it took,
    // unchanged while a restart forms the next.
    struct ChildLink {
        int port = 0;
        std::string host;
        std::string key;
        std::string base_url;             // as base_url() names it
        utils::HttpHeaders auth_headers;  // as child_auth_headers() names them
        // The headers of a JSON post: auth_headers and JSON's content type; empty without a key.
        utils::HttpHeaders json_post_headers;
        // The URLs of the first paths posted to, base_url + path, each formed
        // on its first post; appended under process_mutex_, never changed.
        mutable std::deque<std::string> urls;
    };
    // What one post goes out with: the link of the child's current address
    // and key, and the URL of its path.
    struct ChildPost {
        std::shared_ptr<const ChildLink> link;
        const std::string* kept_url = nullptr;  // the link's; own_url past its first paths
        std::string own_url{};
        const std::string& url() const { return kept_url ? *kept_url : own_url; }
    };
    // The link of the current address and key: the one made of them before,
    // else a new one; the caller holds process_mutex_.
    const std::shared_ptr<const ChildLink>& child_link_locked() const;
    ChildPost child_post(std::string_view path) const;
    mutable std::shared_ptr<const ChildLink> child_link_;

    enum class EntryCheck { Alive, NotLoaded, Unavailable };
    EntryCheck entry_check(const char* exited_reason);
    // The answer of a plain call that must not reach the child (nothing loaded, or the child is
    // gone); nothing when the child may be called.
    std::optional<nlohmann::json> refusal_before_forwarding();
    bool child_running() const;
    bool exited_child_held() const;
    void apply_device_selection(BackendLaunchSpec& launch) const;
    void refuse_non_loopback_listener(int port);
    void release_reserved_port();
    void stop_watchdog_thread();
    void watchdog_loop();
    template <typename Json>
    Json forward_post(const std::string& path, const std::string& body, int timeout_seconds, const CallRecord& call,
                      ChildReply shape);
    template <typename Json>
    Json parsed_reply(const std::string& reply, ChildReply shape);
    template <typename Json>
    Json backend_failure_body(const std::exception& error);
    // The call's cancellation, which end_requests stops too unless the call has a flag of its own.
    utils::HttpRequestCancel call_cancel(const CallRecord& call);
    // The answer of a plain call that was cancelled: by end_requests, or by its client.
    nlohmann::json cancelled_call_body() const;
    // The same for a transfer of `kind` ("Multipart") that the cancel stopped, logged as what stopped it.
    nlohmann::json aborted_call_body(const char* kind, const std::exception& error) const;
    void stream_failure(const std::exception& error, bool chunk_seen, httplib::DataSink& sink,
                        const TelemetryCallback& on_telemetry);
    // Stamps a part of an answer the child gave any request: an event of a
    // stream, a chunk of a byte stream or a whole 200 reply to a post. Comments
    // and health answers are no part of one.
    void note_output(std::chrono::steady_clock::time_point at);
    // No request got a part of an answer from the child after `since`.
    bool silent_since(std::chrono::steady_clock::time_point since) const;

    const uint64_t instance_id_;
    const backends::RecipeDef* recipe_def_ = nullptr;  // set once, before the server is handed out

    // Guards the loaded model's members and streaming_active_.
    mutable std::mutex loaded_mutex_;
    std::string model_name_{};
    std::string checkpoint_{};
    ModelType model_type_ = ModelType::Llm;
    DeviceType device_ = DEVICE_NONE;
    models::RecipeOptions options_{};
    mutable std::shared_ptr<const TelemetryIdentity> identity_{};  // of the members above; null until asked
    bool streaming_active_ = false;
    std::atomic<const std::atomic<bool>*> load_cancel_flag_{nullptr};
    const utils::HttpRequestCancel* load_caller_ = nullptr;  // see set_load_caller
    std::string load_backend_source_{};                      // see set_load_caller

    // Guards watchdog_health_path_ through reset_reason_.
    mutable std::mutex watchdog_mutex_;
    std::condition_variable watchdog_cv_;
    utils::WorkerThread watchdog_thread_;
    std::string watchdog_health_path_ = "/health";
    bool watchdog_enabled_ = true;
    bool watchdog_streaming_ = true;
    std::atomic<std::chrono::steady_clock::rep> last_progress_;   // steady clock ticks; needs no mutex
    std::atomic<std::chrono::steady_clock::rep> last_output_{0};  // note_output's stamp, ticks as above
    std::string reset_reason_{};
    std::string reset_child_errors_{};  // what the child stopped by the reset last said of errors
    std::atomic<bool> watchdog_stop_{false};
    std::atomic<bool> watchdog_running_{false};
    std::atomic<bool> watchdog_reset_{false};
    // The watchdog is on for this child and counts streams, so a stalled
    // stream may take the child for hung; set by start_backend_watchdog.
    std::atomic<bool> watchdog_watches_streams_{false};
    std::atomic<int32_t> active_requests_{0};
    std::atomic<int32_t> active_streaming_{0};
    std::atomic<int32_t> active_non_streaming_{0};
    std::atomic<int> reserved_port_{0};   // the child's port, held back from other servers
    utils::CancelSignal requests_ended_;  // fired by end_requests
};

// Appends the words of a backend's custom-arguments text to `args`, split as
// a command line, noting the text at the debug level under `tag`; nothing
// when the text is empty.
void append_custom_args(std::vector<std::string>& args, const std::string& custom, const std::string& tag);

// The texts of a failed reply: a string "error", "error"."message", else the
// "error" member or the whole body serialised compactly.
std::string extract_error_message(const nlohmann::json& body);

// The failure is a lost or refused child connection: a transfer whose code
// is_lost_connection_code names, or BackendConnectionLost from a relay.
bool is_backend_connection_failure(const std::exception& error);

// A child's JSON reply, bytes that are no UTF-8 read as U+FFFD (as in its
// streamed replies); a text that is no JSON throws the JSON library's parse
// error, one nested deeper than utils::kMaxJsonNesting a std::runtime_error.
// For nlohmann::json and nlohmann::ordered_json.
template <typename Json>
Json parse_child_json(const std::string& body);
// parse_child_json of a reply that must have `shape`; one of another shape throws too.
template <typename Json>
Json parse_child_reply(const std::string& body, ChildReply shape = ChildReply::Object);

}  // namespace nimbo
