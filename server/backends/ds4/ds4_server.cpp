/*
 * Prepares and launches the engine, then edits chat requests on their way to it. Ds4Server::load
 * finds the model file first and gives launch_child two callbacks: one measures files and GPU
 * memory, plans with plan_ds4_memory and turns the plan into arguments, the other makes the
 * container process. Both chat routes pass through strip_no_think_prefix before forwarding. Ds4Ops
 * applies the planner's fit rule again to estimate memory, so the two must change together.
 */
#include "server/backends/ds4/ds4_server.h"

#include <filesystem>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/backends/backend_manager.h"
#include "server/backends/backend_registry.h"
#include "server/backends/container_process.h"
#include "server/config/runtime_config.h"
#include "server/gguf/gguf_reader.h"
#include "server/models/model_manager.h"
#include "server/recipes/backend_args.h"
#include "server/system_info/backend_locations.h"
#include "server/system_info/system_info.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::backends {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kRecipe = "ds4";
constexpr const char* kBackend = "tessar";
constexpr const char* kTag = "DS4";
constexpr const char* kNoThinkPrefix = "/no_think\n";
// Length of kNoThinkPrefix in bytes: nine for "/no_think" plus one for the newline. The two
// constants must change together, or the cut would leave part of the prefix or eat into the
// message.
constexpr std::size_t kNoThinkLength = 10;
constexpr double kSpareGb = 16;

std::string decimal(int64_t value) { return std::to_string(value); }

bool exists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::exists(utils::utf8_to_path(path), ec);
}

}  // namespace

double file_size_gb(const std::string& path) {
    if (path.empty()) return 0;
    std::error_code ec;
    const auto bytes = fs::file_size(utils::utf8_to_path(path), ec);
    if (ec) return 0;
    return static_cast<double>(bytes) / static_cast<double>(1ULL << 30);
}

double ds4_model_files_gb(const ModelInfo& model) {
    return file_size_gb(model.resolved_checkpoint_path("main")) + file_size_gb(model.resolved_checkpoint_path("draft"));
}

double integrated_gpu_memory_gb() {
    try {
        const std::unique_ptr<SystemInfo> info = create_system_info();
        const GpuInfo gpu = info->integrated_gpu_info();
        if (!gpu.available) return 0;
        return std::max(gpu.vram_gb, gpu.virtual_mem_gb);
    } catch (...) {
        // Zero reads as unknown memory further on: the plan then streams without cache sizes, and
        // the estimate holds back no reserve.
        return 0;
    }
}

Ds4MemoryPlan plan_ds4_memory(double memory_gb, double files_gb) {
    // With no known memory the default plan comes back: not fitting, all sizes 0. ds4_launch_spec
    // then asks for streaming but leaves out the cache and reserve settings.
    if (memory_gb <= 0) return {};
    // A total of 0 means no file could be measured, so it does not count as fitting. With 128 GiB
    // of memory, files of 112 GiB just fit (112 + 16 = 128) and files of 113 GiB stream.
    if (files_gb > 0 && memory_gb >= files_gb + kSpareGb)
        return {.fits_in_memory = true, .free_reserve_gb = static_cast<int32_t>(kSpareGb)};
    // The casts drop the fraction: 128 GiB gives 51 for the experts, 25 for the model cache and 76
    // for the reserve. On very small memory a size can become 0, and its setting is then left out
    // of the launch.
    return {.fits_in_memory = false,
            .cache_experts_gb = static_cast<int32_t>(memory_gb * 0.4),
            .model_cache_gb = static_cast<int32_t>(memory_gb * 0.2),
            .free_reserve_gb = static_cast<int32_t>(memory_gb * 0.6)};
}

// Works on its own copy, so the caller's request is unchanged. Shapes it does not expect, such as
// a missing messages array or content made of parts, pass through as they are.
json strip_no_think_prefix(json request) {
    if (!request.is_object()) return request;
    const auto messages = request.find("messages");
    if (messages == request.end() || !messages->is_array()) return request;
    for (json& message : *messages) {
        if (!message.is_object()) continue;
        const auto role = message.find("role");
        if (role == message.end() || !role->is_string() || role->get_ref<const std::string&>() != "user") continue;
        const auto content = message.find("content");
        if (content == message.end() || !content->is_string()) continue;
        const std::string& text = content->get_ref<const std::string&>();
        // substr builds a new string before the assignment, which matters because text refers into
        // the very value being replaced. "/no_think\nHi" becomes "Hi"; without the newline the
        // text stays whole.
        if (text.starts_with(kNoThinkPrefix)) *content = text.substr(kNoThinkLength);
    }
    return request;
}

// ds4_launch_spec refuses custom arguments that hold one of these. Among them are the model, host,
// port and context flags it writes itself, where a second value could contradict the file and port
// the launch is built on.
const std::set<std::string>& ds4_reserved_args() {
    static const std::set<std::string> reserved = {"-m",        "--model", "--host",  "--port",   "-c",    "--ctx",
                                                   "--backend", "--cpu",   "--metal", "--tessar", "--cuda"};
    return reserved;
}

BackendLaunchSpec ds4_launch_spec(const Ds4LaunchInput& input) {
    BackendLaunchSpec spec;
    spec.executable = ds4_install_params().executable;
    spec.args = {"-m", input.model_path, "--host", "0.0.0.0", "--port", decimal(input.port)};
    if (input.ctx_size > 0) spec.args.insert(spec.args.end(), {"-c", decimal(input.ctx_size)});
    spec.args.insert(spec.args.end(), {"--prefill-chunk", "2048"});
    const Ds4MemoryPlan& plan = input.plan;
    // A draft model is used only when the files fit in memory. The same test decides the arguments
    // here and extra_paths below, so the engine is not told of a draft file the container was not
    // given.
    const bool with_draft = plan.fits_in_memory && !input.draft_path.empty();
    if (with_draft) spec.args.insert(spec.args.end(), {"--dspark", "--mtp-model", input.draft_path});
    if (!plan.fits_in_memory) spec.args.push_back("--ssd-streaming");
    if (plan.cache_experts_gb > 0)
        spec.args.insert(spec.args.end(), {"--ssd-streaming-cache-experts", decimal(plan.cache_experts_gb) + "GB"});
    if (!input.custom_args.empty()) {
        if (const std::string refusal = check_reserved_args(input.custom_args, ds4_reserved_args()); !refusal.empty())
            throw std::invalid_argument("Invalid custom ds4-server arguments:\n" + refusal);
    }
    append_custom_args(spec.args, input.custom_args, kTag);
    spec.extra_paths = {input.model_path};
    if (with_draft) spec.extra_paths.push_back(input.draft_path);
    if (plan.model_cache_gb > 0)
        spec.env.emplace_back("DS4_TESSAR_STREAM_MODEL_CACHE_GB", decimal(plan.model_cache_gb));
    // A fitting plan also carries a reserve of 16, but this variable is set only for a streaming
    // plan.
    if (!plan.fits_in_memory && plan.free_reserve_gb > 0)
        spec.env.emplace_back("DS4_TESSAR_STREAM_FREE_RESERVE_GB", decimal(plan.free_reserve_gb));
    spec.port = input.port;
    spec.health_path = "/v1/models";
    return spec;
}

std::string ds4_model_path(const std::string& model_name, const ModelInfo& model,
                           const std::vector<std::string>& allowed_roots) {
    const std::string resolved = model.resolved_checkpoint_path("main");
    if (exists(resolved)) return resolved;
    const std::string checkpoint = model.checkpoint("main");
    if (!checkpoint.empty() && utils::is_absolute_path(checkpoint) && exists(checkpoint)) {
        // The container is given the file: only one of the model stores', never
        // any file of the host that a registration names.
        for (const std::string& root : allowed_roots) {
            if (!root.empty() && utils::is_path_within(utils::utf8_to_path(checkpoint), utils::utf8_to_path(root)))
                return checkpoint;
        }
        throw std::runtime_error("ds4: the checkpoint '" + checkpoint + "' of model '" + model_name +
                                 "' lies outside the model cache and the extra models directory, so it is not given "
                                 "to the container");
    }
    throw std::runtime_error("ds4: no local GGUF found for model '" + model_name + "' (checkpoint: " + checkpoint +
                             ")");
}

Ds4Server::Ds4Server(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager)
    : PlainForwardingServer("ds4-server", std::move(log_level), model_manager, backend_manager) {}

void Ds4Server::load(const std::string& model_name, const ModelInfo& model, const models::RecipeOptions& options,
                     bool) {
    const std::string custom = options.get("ds4_args").get<std::string>();
    const int64_t ctx_size = options.get("ctx_size").get<int64_t>();
    std::vector<std::string> roots = {model_manager_ ? model_manager_->models_cache_dir() : utils::get_hf_cache_dir()};
    if (const RuntimeConfig* config = RuntimeConfig::instance()) roots.push_back(config->extra_models_dir());
    const std::string model_path = ds4_model_path(model_name, model, roots);
    set_device_flags(DEVICE_GPU);
    std::string image;
    // Both callbacks capture locals by reference, so they are valid only until load returns. The
    // spec callback has to run first, because it fills image, which the process callback reads.
    launch_child({
        .recipe = kRecipe,
        .variant = kBackend,
        .spec =
            [&](const std::string&, int port) {
                image = container_image_reference(kRecipe, kBackend);
                LOG_INFO(kTag) << "Starting ds4-server (" << image << ") for " << model_path << " on port " << port;
                // Memory and file sizes are read here, when the spec is built, so the plan
                // reflects the state at this launch.
                return ds4_launch_spec({.model_path = model_path,
                                        .draft_path = model.resolved_checkpoint_path("draft"),
                                        .plan = plan_ds4_memory(integrated_gpu_memory_gb(), ds4_model_files_gb(model)),
                                        .ctx_size = ctx_size,
                                        .custom_args = custom,
                                        .port = port});
            },
        .process =
            [&] {
                return std::make_unique<ContainerProcess>(
                    ChildOutput{.keep = log_level_ == "info" || log_level_ == "debug", .capture = true}, kRecipe,
                    kBackend, model_name, *find_container_spec(kRecipe, kBackend), image);
            },
        .timeout_seconds = 0,  // the global readiness time-out
    });
}

json Ds4Server::chat_completion(const json& request, const CallRecord& call) {
    return forward_request("/v1/chat/completions", strip_no_think_prefix(request), call);
}

void Ds4Server::forward_streaming_request(const std::string& path, const std::string& body, httplib::DataSink& sink,
                                          bool event_stream, int timeout_seconds, const CallRecord& call,
                                          const TelemetryCallback& on_telemetry) {
    if (path.find("chat/completions") == std::string::npos) {
        WrappedServer::forward_streaming_request(path, body, sink, event_stream, timeout_seconds, call, on_telemetry);
        return;
    }
    // Parsing without exceptions marks a bad body as discarded, and that body goes on unchanged. A
    // valid body is written anew even when no prefix was cut, so spacing and key order may differ
    // from the client's.
    const json parsed = json::parse(body, nullptr, false);
    const std::string rewritten = parsed.is_discarded() ? body : strip_no_think_prefix(parsed).dump();
    WrappedServer::forward_streaming_request(path, rewritten, sink, event_stream, timeout_seconds, call, on_telemetry);
}

void Ds4Ops::refresh_model_info(ModelInfo& model, const BackendOpsContext&) const {
    const std::string path = model.resolved_checkpoint_path("main");
    // Both early returns leave the model as it was, so an absent or unreadable file does not wipe
    // earlier values.
    if (!exists(path)) return;
    GgufMetadata metadata;
    if (!llamacpp::read_gguf_metadata(metadata, path)) return;
    model.max_context_window = metadata.context_length;
    model.gguf = std::move(metadata);
}

std::optional<double> Ds4Ops::estimate_memory(const ModelInfo& model, double available_gib) const {
    return estimate_with_memory(model, available_gib, integrated_gpu_memory_gb());
}

std::optional<double> Ds4Ops::estimate_with_memory(const ModelInfo& model, double available_gib, double memory_gb) {
    const double files = ds4_model_files_gb(model);
    double reserve = 0;
    double weights = model.min_resident_gb;
    // The same fit test as in plan_ds4_memory. With 128 GiB of memory, 80 GiB of files and 120 GiB
    // available, the result is 120 - 16 - 80 = 24.
    if (memory_gb > 0 && files > 0 && memory_gb >= files + kSpareGb) {
        reserve = kSpareGb;
        weights = files;
    } else if (memory_gb > 0) {
        // Truncated like the plan's reserve, so both hold the same whole number.
        reserve = static_cast<double>(static_cast<int64_t>(memory_gb * 0.6));
    }
    // Without a weight size there is no basis for an estimate, which nullopt reports. A negative
    // result below is different: the model needs more than is available.
    if (weights <= 0) return std::nullopt;
    return available_gib - reserve - weights;
}

const BackendOps& ds4_backend_ops() {
    static const Ds4Ops ops;
    return ops;
}

const BackendInstallParams& ds4_install_params() {
    static const BackendInstallParams params{.recipe = kRecipe, .executable = "ds4-server"};
    return params;
}

}  // namespace nimbo::backends
