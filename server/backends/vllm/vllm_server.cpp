/*
 * Runs one vLLM child process: it turns recipe options into a command line and environment, starts
 * the child, and cleans up after it. load hands launch_child a set of callbacks that share local
 * variables: the checkpoint step fills in the resolved configuration and the snapshot directory,
 * and the launch step builds the command from them, so it depends on that order. A temporary
 * directory with a Python start-up module belongs to the server object and is removed only after
 * the child has stopped. The functions at the end describe the backend's installation and keep no
 * per-server state.
 */
#include "server/backends/vllm/vllm_server.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/backends/backend_manager.h"
#include "server/config/config_validation.h"
#include "server/model_registry/model_registry.h"
#include "server/model_registry/registry_descriptors.h"
#include "server/models/model_manager.h"
#include "server/recipes/backend_args.h"
#include "server/recipes/model_info.h"
#include "server/system_info/backend_locations.h"
#include "server/system_info/backend_policy.h"
#include "server/system_info/backend_support.h"
#include "server/system_info/gpu_family.h"
#include "server/utils/http/http_client.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/paths/private_temp_dir.h"

namespace nimbo::backends {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kTag = "vLLM";
constexpr const char* kRecipe = "vllm";
constexpr const char* kReleaseRepository = "nimbari/vllm-tessar";
constexpr const char* kKernelHelpPage = "https://nimbari.ai/help/kv501_linux.html";
constexpr const char* kShimPrefix = "vllm-tessar-shim-";

// Unset is empty; a value of another type fails with the JSON library's type error.
std::string string_option(const models::RecipeOptions& options, const std::string& name) {
    const json value = options.get(name);
    return value.is_null() ? std::string() : value.get<std::string>();
}

// "" and "auto" are the host's first supported build, else the recipe's only one.
std::string chosen_backend(const std::string& given) {
    // A named build is returned unchecked; load validates it afterwards.
    if (!given.empty() && given != "auto") return given;
    const SupportedBackends supported = get_supported_backends(kRecipe);
    // The fallback gives the validation in load a concrete name to judge when the host supports no
    // build.
    return supported.backends.empty() ? "tessar" : supported.backends.front();
}

// Where the engine finds the model: the repository id (without the stored
// ":variant", which no hub knows), or the snapshot for a hub it cannot download from.
struct ModelTarget {
    std::string target;
    // Empty when the engine gets a repository id; otherwise the same path as target.
    std::string snapshot_dir{};
};

ModelTarget model_target(const std::string& model_name, const std::string& checkpoint,
                         const models::RegistryId& registry, const std::string& cache_dir, bool has_manager) {
    const models::RegistryDescriptor* descriptor = models::find_registry_descriptor(registry.token);
    // An unknown registry gives an empty scheme, which VLLMOps does not accept, so the model must
    // come from a local snapshot.
    const std::string scheme = descriptor ? descriptor->download_protocol : std::string();
    const std::string repo = models::checkpoint_repo(checkpoint);
    // This route needs neither a model manager nor a downloaded snapshot, so it comes before both
    // checks.
    if (vllm_backend_ops().accepts_download_source(scheme)) return {repo};
    if (!has_manager) throw std::runtime_error("Model manager is unavailable while resolving a local snapshot");
    const fs::path snapshot =
        hf_snapshot_dir(utils::utf8_to_path(cache_dir) / models::repo_cache_dir_name(repo, registry));
    std::error_code ec;
    // With the error code, is_directory does not throw, so a missing or unreadable directory gets
    // the same message as an invalid ref.
    if (snapshot.empty() || !fs::is_directory(snapshot, ec))
        throw std::runtime_error("Local snapshot is not downloaded or refs/main is invalid for: " + model_name);
    return {utils::path_to_utf8(snapshot), utils::path_to_utf8(snapshot)};
}

// Pairs free bytes with total bytes. An empty result means the reading failed, which zeros could
// not express.
std::optional<std::pair<uint64_t, uint64_t>> gpu_vram(const std::string& family) {
    uint64_t free_bytes = 0;
    uint64_t total_bytes = 0;
    if (!read_linux_gpu_vram(family, free_bytes, total_bytes)) return std::nullopt;
    return std::make_pair(free_bytes, total_bytes);
}

}  // namespace

VLLMServer::VLLMServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager)
    : PlainForwardingServer("vllm-server", std::move(log_level), model_manager, backend_manager) {}

// The child goes first because it may still import from the shim directory.
VLLMServer::~VLLMServer() {
    stop_process();
    cleanup_shim();
}

std::string VLLMServer::shim_dir() const { return shim_ ? shim_->path() : std::string(); }

// Options are read and the backend checked before launch_child, so a bad value there fails without
// a process having been started.
void VLLMServer::load(const std::string& model_name, const ModelInfo& model, const models::RecipeOptions& options,
                      bool) {
    LOG_INFO(kTag) << "Loading model: " << model_name;
    const std::string backend = chosen_backend(string_option(options, "vllm_backend"));
    const std::string user_args = string_option(options, "vllm_args");
    // The full int32 range is let through. Zero or less is legal here, and the request fitting
    // treats it as having no context bound.
    const int32_t ctx_size = int32_request_value(
        options.get("ctx_size"), "ctx_size", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    // Set ahead of the launch; on_start_failure puts it back to 0.
    max_model_len_ = ctx_size;
    validate_recipe_backend_choice(kRecipe, backend);
    const std::string checkpoint = model.checkpoint("main");
    const models::RegistryId registry = models::parse_registry_id(model.registry_source);
    const std::string cache_dir = model_manager_ ? model_manager_->models_cache_dir() : std::string();
    // The callbacks below capture this and the other locals by reference, so they must not be run
    // after load returns.
    VllmCommandInputs in{.model_name = model_name, .max_model_len = ctx_size};
    std::string snapshot_dir;
    // Decides only whether the child's output is shown; it is captured in either case.
    const bool shown = log_level_ == "info" || is_debug_log_level();
    launch_child({
        .recipe = kRecipe,
        .variant = backend,
        .checkpoint =
            [&] {
                if (checkpoint.empty())
                    throw MissingFileException("Model checkpoint (registry ID) not found for: " + model_name);
                const ModelTarget target =
                    model_target(model_name, checkpoint, registry, cache_dir, model_manager_ != nullptr);
                LOG_DEBUG(kTag) << "Using model target: " << target.target;
                snapshot_dir = target.snapshot_dir;
                const json document =
                    vllm::load_vllm_model_config(utils::get_resource_path("resources/vllm_model_config.json"));
                // The user's arguments are parsed here, so a mistake in them ends the load before
                // a command is built.
                in.resolved = vllm::resolve_vllm_model_config(model_name, checkpoint, document, user_args);
                return target.target;
            },
        .spec =
            [&](const std::string& target, int port) {
                in.model_target = target;
                in.port = port;
                const std::string executable = find_backend_executable(vllm_install_params(), backend);
                in.gpu_family = get_corvane_gpu_family();
                // Uses facts the checkpoint callback stored in `in.resolved`; run earlier, it
                // would see the defaults.
                in.policy = vllm::vllm_target_policy({.gpu_target = in.gpu_family,
                                                      .has_memory_budget = in.resolved.has_memory_budget,
                                                      .enforce_eager = in.resolved.enforce_eager});
                // snapshot_dir is empty when the engine downloads by repository id, so the
                // repository, registry and cache directory are passed as well.
                in.quantization =
                    detect_quant_method(models::checkpoint_repo(checkpoint), snapshot_dir, registry.token, cache_dir);
                // Video memory is read only when the policy asks for a default cache budget; a
                // failed reading leaves it empty.
                if (in.policy.default_kv_cache_budget) in.vram = gpu_vram(in.gpu_family);
                BackendLaunchSpec spec{.executable = executable, .args = vllm_command_args(in)};
                // Only this build gets the start-up module. The call also adds PYTHONPATH to the
                // child's environment.
                if (backend == "tessar") prepare_shim(spec.env);
                spec.env.emplace_back("FLASH_ATTENTION_TRITON_CORVANE_ENABLE", "TRUE");
                // Tells Python to ignore the user's own site-packages, so packages installed under
                // the home directory cannot shadow the engine's.
                spec.env.emplace_back("PYTHONNOUSERSITE", "1");
                set_device_flags(DEVICE_GPU);
                LOG_INFO(kTag) << "Starting vllm-server on port " << port << "...";
                return spec;
            },
        .process = [&] { return std::make_unique<NativeProcess>(ChildOutput{.keep = shown, .capture = true}); },
        .timeout_seconds = static_cast<int>(utils::HttpClient::default_timeout.load()),
        .on_start_failure =
            [&](const BackendLaunchSpec&, const std::runtime_error& e) {
                // The launch step may have created the shim before the start failed.
                cleanup_shim();
                max_model_len_ = 0;
                // For a cancelled load no error is built here.
                if (load_cancelled()) return;
                std::string message = e.what();
                if (kernel_missing_cwsr_fix())
                    message += std::string(". Your kernel may be missing the kv501 CWSR fix — see ") + kKernelHelpPage;
                // Carries the original text, with the kernel hint appended when it applies.
                throw std::runtime_error(message);
            },
    });
}

void VLLMServer::unload() {
    stop_process();
    cleanup_shim();
}

// Writes the module and points the child's PYTHONPATH at its directory. Throws if the directory or
// the file cannot be made, so the child is not started without the shim.
void VLLMServer::prepare_shim(utils::EnvironmentOverrides& env) {
    // Drops the directory of an earlier start, so the server holds one at most.
    cleanup_shim();
    // Created anew with mode 0700, so no other user can plant or read the module the child imports.
    auto dir = std::make_unique<utils::PrivateTempDir>(kShimPrefix);
    if (!dir->created()) throw std::runtime_error("Failed to create temporary directory for vLLM Tessar startup shim");
    // Python imports a module of this name by itself at start-up when it is on the path, so the
    // command line needs no change.
    const std::string file = dir->file("sitecustomize.py");
    std::ofstream out(utils::utf8_to_path(file), std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Unable to write vLLM Tessar startup shim: " + file);
    out << vllm_tessar_shim_text();
    // Closing flushes the buffer, so a write error such as a full disk shows in the test below
    // instead of being lost in the destructor.
    out.close();
    if (!out) throw std::runtime_error("Failed to write vLLM Tessar startup shim: " + file);
    env.emplace_back("PYTHONPATH", vllm_shim_pythonpath(dir->path()));
    // Ownership passes only once the file is complete and the environment is set; until then shim_
    // stays empty.
    shim_ = std::move(dir);
}

void VLLMServer::cleanup_shim() {
    if (!shim_) return;
    const std::string path = shim_->path();
    std::error_code ec;
    // A failed delete is reported through the error code and only logged, which matters because
    // the destructor calls this too.
    fs::remove_all(utils::utf8_to_path(path), ec);
    if (ec)
        LOG_WARNING(kTag) << "Failed to remove vLLM Tessar startup shim directory: " << path << " (" << ec.message()
                          << ")";
    // Forgets the directory even if the delete failed, so a later call does not try again.
    shim_.reset();
}

// Other schemes send model_target to the local snapshot.
bool VLLMOps::accepts_download_source(const std::string& scheme) const { return scheme == "hf-hub"; }

const BackendOps& vllm_backend_ops() {
    // Built on first use and kept until the program ends, so callers may hold the reference; the
    // language makes this initialisation thread-safe.
    static const VLLMOps ops;
    return ops;
}

// Each path ends in an exception that says why there is nothing to download: an unknown backend,
// an unsuitable GPU, or a build that has to be installed by hand into the directory named.
ReleaseAsset vllm_release_asset(const std::string& backend, const std::string&, const std::string& gpu_family) {
    if (backend != "tessar")
        throw std::runtime_error("vLLM backend '" + backend + "' is not supported. Supported: tessar");
    const std::string family = tessar_asset_family(corvane_gpu_family_or_detected(gpu_family));
    if (family.empty()) throw std::runtime_error(describe_incompatible_backend(kRecipe, "tessar"));
    // The builds of the maker's vllm-tessar repository are not published as release assets of this host.
    throw std::runtime_error("vLLM Tessar (" + std::string(kReleaseRepository) + ") has no release asset for " +
                             family + "; install vllm-server into " + backend_install_dir(kRecipe, "tessar"));
}

// Built once and shared. load uses the same parameters to find the executable, so installing and
// launching look in one place.
const BackendInstallParams& vllm_install_params() {
    static const BackendInstallParams params = release_install_params(kRecipe, vllm_release_asset, true);
    return params;
}

}  // namespace nimbo::backends
