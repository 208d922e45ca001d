/*
 * Runs one speech child per loaded model and relays speech and sound requests to it as streams. A
 * load resolves the checkpoints and the executable, then replaces the launch fields under the
 * exclusive lock and starts the child; the design child is later launched from those same fields.
 * Speech requests pass through build_speech_request, which may swap a voice description for a
 * reference WAV, while sound requests are only reduced to the members the child takes. The lock
 * mode a request picks decides whether it can run beside others.
 */
#include "server/backends/openmoss/openmoss_server.h"

#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/backends/backend_registry.h"
#include "server/backends/gpu_media/gpu_media_launch.h"
#include "server/recipes/model_info.h"
#include "server/system_info/backend_policy.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::backends {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kRecipe = "openmoss";
constexpr const char* kTag = "openmoss-server";
constexpr int kSpeechIdleSeconds = 600;
constexpr int kSoundIdleSeconds = 900;

// Empty for a request that is no object, a missing member and a member of another type alike, so
// callers can't tell these apart.
std::string string_member(const json& request, const char* name) {
    const auto it = request.is_object() ? request.find(name) : request.end();
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Invalid UTF-8 in a client's text is replaced instead of making dump throw.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The path when it names something, else empty; a failing status query throws.
std::string existing_or_empty(const std::string& path) {
    if (path.empty()) return path;
    std::error_code ec;
    const bool present = fs::exists(utils::utf8_to_path(path), ec);
    // A missing file counts as absent; another error, such as a denied permission, must not pass
    // for a model without the component.
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("exists", path, ec);
    return present ? path : std::string();
}

}  // namespace

// --- Designed voices ---------------------------------------------------------------

std::optional<std::string> DesignedVoiceCache::find(const std::string& description) {
    const auto it = index_.find(description);
    if (it == index_.end()) return std::nullopt;
    // Splicing relinks the node without copying it and keeps its iterator valid, so index_ needs
    // no update.
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->second;
}

void DesignedVoiceCache::store(const std::string& description, std::string wav_base64) {
    // The old entry goes first so that list and index stay one to one. A leftover duplicate would,
    // on its eviction, erase the index entry of the newer one.
    if (const auto it = index_.find(description); it != index_.end()) {
        entries_.erase(it->second);
        index_.erase(it);
    }
    entries_.emplace_front(description, std::move(wav_base64));
    index_[description] = entries_.begin();
    // With a capacity of 16, the 17th description drops the one at the back. The index entry goes
    // before the node, since its key is read from that node.
    while (entries_.size() > capacity_) {
        index_.erase(entries_.back().first);
        entries_.pop_back();
    }
}

void DesignedVoiceCache::clear() {
    entries_.clear();
    index_.clear();
}

// --- Server ----------------------------------------------------------------------------

OpenMossServer::OpenMossServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager)
    : WrappedServer(kTag, std::move(log_level), model_manager, backend_manager) {}

// The exclusive lock is granted only once the forwards holding it shared have returned, so the
// child isn't stopped in the middle of an answer.
OpenMossServer::~OpenMossServer() {
    std::unique_lock lock(voice_lock_);
    stop_process();
}

// The flag is tested first because the base sees a stopped child during a design. It is atomic, so
// a caller gets its answer without waiting for the lock the design holds.
bool OpenMossServer::is_alive() const { return designing_.load() || WrappedServer::is_alive(); }

void OpenMossServer::load(const std::string& model_name, const ModelInfo& model, const models::RecipeOptions& options,
                          bool) {
    LOG_INFO(kTag) << "Loading model: " << model_name;
    // The steps that can fail early or take long, such as an install, run before the lock is
    // taken: running requests go on, and a failure here leaves the launch fields as they were.
    const std::string main = require_checkpoint(model, "main", "Model path not found for checkpoint: ");
    const std::string backend =
        choose_gpu_backend(kRecipe, options, "OpenMOSS TTS", "no supported GPU backend (Vulkan or CUDA) detected");
    const std::string executable = find_or_install_executable(*this, kRecipe, backend);
    utils::EnvironmentOverrides env;
    if (backend == "cuda")
        push_path_env(env, utils::path_to_utf8(fs::absolute(utils::utf8_to_path(executable)).parent_path()), "");
    const std::string voicegen = existing_or_empty(model.resolved_checkpoint_path("voicegen"));

    std::unique_lock lock(voice_lock_);
    executable_path_ = executable;
    child_env_ = std::move(env);
    model_path_ = main;
    voicegen_path_ = voicegen;
    // Stored voices came from the previous model's voice-design checkpoint and must not be served
    // for this one.
    designed_voices_.clear();
    start_speech_child(kChildReadinessSeconds);
}

void OpenMossServer::unload() {
    std::unique_lock lock(voice_lock_);
    stop_process();
}

BackendLaunchSpec OpenMossServer::make_launch_spec(const std::string& model_file, int port) const {
    BackendLaunchSpec spec;
    spec.executable = executable_path_;
    spec.args = {"--model", model_file, "--host", "127.0.0.1", "--port", std::to_string(port), "--no-webui"};
    spec.env = child_env_;
    spec.port = port;
    spec.health_path = "/health";
    return spec;
}

void OpenMossServer::start_speech_child(int timeout_seconds) {
    // The model file offered to the callback is ignored in favour of model_path_, so a restart
    // after a design needs nothing but the fields set by load.
    launch_child({.spec = [this](const std::string&, int port) { return make_launch_spec(model_path_, port); },
                  .timeout_seconds = timeout_seconds});
}

json OpenMossServer::build_speech_request(const json& request, const std::string& description, httplib::DataSink& sink,
                                          const utils::HttpRequestCancel& cancel) {
    json copy = request;
    // The description is removed in every case, so the child never receives it. A reference WAV in
    // the request wins over a description, and neither case needs a voice-design component.
    copy.erase("voice_design_description");
    if (description.empty() || request.contains("reference_wav_b64")) return copy;
    if (voicegen_path_.empty())
        throw std::runtime_error("This model has no voice-design component; attach reference audio instead.");
    copy["reference_wav_b64"] = design_reference_sample(description, sink, cancel);
    return copy;
}

void OpenMossServer::audio_speech(const json& request, httplib::DataSink& sink, const CallRecord& call) {
    const std::string description = string_member(request, "voice_design_description");
    // The mode is chosen before the cache is consulted, because a shared_mutex can't be upgraded
    // from shared to exclusive. Even a cache hit needs the exclusive mode, as find reorders the
    // entries. The chosen lock is held until the forward returns.
    const bool may_design = !description.empty() && !(request.is_object() && request.contains("reference_wav_b64"));
    std::shared_lock<std::shared_mutex> shared(voice_lock_, std::defer_lock);
    std::unique_lock<std::shared_mutex> exclusive(voice_lock_, std::defer_lock);
    if (may_design)
        exclusive.lock();
    else
        shared.lock();
    json forwarded = build_speech_request(request, description, sink, call.cancel);
    // The mere presence of "stream_format" turns streaming on, whatever its value, and overrides a
    // "stream" the client sent.
    if (forwarded.contains("stream_format")) forwarded["stream"] = true;
    forward_streaming_request("/v1/audio/speech", compact(forwarded), sink, false, kSpeechIdleSeconds, call);
}

json openmoss_sound_body(const json& request) {
    json body = json::object();
    body["prompt"] = string_member(request, "prompt");
    for (const char* member : {"seconds", "steps", "cfg_scale", "sigma_shift", "negative_prompt", "seed",
                               "append_duration_suffix", "response_format"}) {
        if (request.contains(member)) body[member] = request[member];
    }
    // The aliases come after the loop so that the main names win: {"duration": 5, "cfg": 3} gives
    // "seconds" 5 and "cfg_scale" 3, but with "seconds" 4 also present, 4 stays. Members not named
    // here are dropped.
    if (!body.contains("seconds") && request.contains("duration")) body["seconds"] = request["duration"];
    if (!body.contains("cfg_scale") && request.contains("cfg")) body["cfg_scale"] = request["cfg"];
    return body;
}

void OpenMossServer::audio_generations(const json& request, httplib::DataSink& sink, const CallRecord& call) {
    const std::shared_lock lock(voice_lock_);
    forward_streaming_request("/sfx", compact(openmoss_sound_body(request)), sink, false, kSoundIdleSeconds, call);
}

std::vector<std::string> OpenMossServer::supported_response_formats() const { return {"wav", "pcm"}; }

std::vector<std::string> OpenMossServer::supported_stream_formats() const { return {"pcm"}; }

PcmStreamInfo OpenMossServer::pcm_stream_info(const std::string& format) const {
    if (format != "pcm") return {};
    PcmStreamInfo info{.content_type = "audio/pcm"};
    const models::RecipeOptions options = loaded_recipe_options();
    for (const auto& [option, header] : {std::pair<const char*, const char*>{"pcm_sample_rate", "X-MOSS-Sample-Rate"},
                                         {"pcm_channels", "X-MOSS-Channels"}}) {
        // An unset option counts as 0, so its header is left out just as for an explicit 0.
        const int32_t value = options.get_int(option).value_or(0);
        if (value > 0) info.headers[header] = std::to_string(value);
    }
    return info;
}

// --- Install ---------------------------------------------------------------------------

const BackendInstallParams& openmoss_install_params() {
    static const BackendInstallParams params = release_install_params(kRecipe, openmoss_release_asset);
    return params;
}

// The version and GPU family don't affect the name: "cuda" gives "moss-tts-cuda-linux-x64.zip" for
// each of them.
ReleaseAsset openmoss_release_asset(const std::string& backend, const std::string&, const std::string&) {
    return {.repository = "nimbari/openmoss", .asset_name = "moss-tts-" + backend + "-linux-x64.zip"};
}

}  // namespace nimbo::backends
