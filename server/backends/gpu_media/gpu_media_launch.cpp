#include "server/backends/gpu_media/gpu_media_launch.h"

#include <filesystem>
#include <stdexcept>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/backends/backend_registry.h"
#include "server/backends/install/runtime_paths.h"
#include "server/config/config_validation.h"
#include "server/recipes/model_info.h"
#include "server/service_errors.h"
#include "server/system_info/backend_locations.h"
#include "server/system_info/backend_policy.h"
#include "server/system_info/backend_support.h"
#include "server/system_info/gpu_family.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::backends {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The maker's builds of the GPU ports, one archive per backend and system.
constexpr const char* kMakerOwner = "nimbari/";

bool exists_or_throw(const std::string& path) {
    std::error_code ec;
    const bool present = fs::exists(utils::utf8_to_path(path), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("exists", path, ec);
    return present;
}

std::string prepended(const char* variable, const std::string& folders) {
    const std::string inherited = utils::get_env(variable);
    return inherited.empty() ? folders : folders + ":" + inherited;
}

BackendInstallParams install_params_for(const GpuMediaKind& kind) {
    return release_install_params(kind.recipe,
                                  [&kind](const std::string& backend, const std::string&, const std::string&) {
                                      return gpu_media_release_asset(kind, backend);
                                  });
}

// The directories that exist, joined with ":".
std::string existing_paths(const std::vector<std::string>& dirs) {
    std::vector<std::string> present;
    for (const std::string& dir : dirs) {
        std::error_code ec;
        if (!dir.empty() && fs::exists(utils::utf8_to_path(dir), ec)) present.push_back(dir);
    }
    return join_absolute_paths(present);
}

bool gets_cuda_paths(const GpuMediaKind& kind, const std::string& backend) {
    return kind.cuda_family_paths ? backend.starts_with("cuda") : backend == "cuda";
}

}  // namespace

const GpuMediaKind& thinksound_kind() {
    static const GpuMediaKind kind{.recipe = "thinksound",
                                   .server_name = "thinksound-server",
                                   .operation = "ThinkSound audio generation",
                                   .asset_prefix = "thinksound-",
                                   .release_repository = std::string(kMakerOwner) + "thinksound"};
    return kind;
}

const GpuMediaKind& acestep_kind() {
    static const GpuMediaKind kind{.recipe = "acestep",
                                   .server_name = "acestep-server",
                                   .operation = "ACE-Step audio generation",
                                   .asset_prefix = "acestep-",
                                   .release_repository = std::string(kMakerOwner) + "acestep"};
    return kind;
}

const GpuMediaKind& trellis_kind() {
    static const GpuMediaKind kind{.recipe = "trellis",
                                   .server_name = "trellis-server",
                                   .operation = "TRELLIS 3D generation",
                                   .asset_prefix = "trellis-",
                                   .release_repository = std::string(kMakerOwner) + "trellis",
                                   .cuda_family_paths = true,
                                   .every_role_is_snapshot = true};
    return kind;
}

std::string SnapshotDirOps::resolve_checkpoint_path(const ModelInfo& model,
                                                    const CheckpointPathRequest& request) const {
    if (!every_role_ && request.role != "main") return BackendOps::resolve_checkpoint_path(model, request);
    const fs::path snapshot = hf_snapshot_dir(utils::utf8_to_path(request.repo_cache_dir));
    std::error_code ec;
    if (!snapshot.empty() && fs::exists(snapshot, ec)) return utils::path_to_utf8(snapshot);
    return request.repo_cache_dir;
}

const BackendOps& thinksound_backend_ops() {
    static const SnapshotDirOps ops(thinksound_kind().every_role_is_snapshot);
    return ops;
}

const BackendOps& acestep_backend_ops() {
    static const SnapshotDirOps ops(acestep_kind().every_role_is_snapshot);
    return ops;
}

const BackendOps& trellis_backend_ops() {
    static const SnapshotDirOps ops(trellis_kind().every_role_is_snapshot);
    return ops;
}

const BackendInstallParams& thinksound_install_params() {
    static const BackendInstallParams params = install_params_for(thinksound_kind());
    return params;
}

const BackendInstallParams& acestep_install_params() {
    static const BackendInstallParams params = install_params_for(acestep_kind());
    return params;
}

const BackendInstallParams& trellis_install_params() {
    static const BackendInstallParams params = install_params_for(trellis_kind());
    return params;
}

ReleaseAsset gpu_media_release_asset(const GpuMediaKind& kind, const std::string& backend) {
    // A channel-qualified key ("tessar-stable") names the one Tessar build.
    const std::string part = backend.starts_with("tessar") ? "tessar" : backend;
    return {.repository = kind.release_repository, .asset_name = kind.asset_prefix + part + "-linux-x64.zip"};
}

void push_path_env(utils::EnvironmentOverrides& env, const std::string& executable_dir, const std::string& extra) {
    const std::string folders = extra.empty() ? executable_dir : extra + ":" + executable_dir;
    env.emplace_back("PATH", prepended("PATH", folders));
    env.emplace_back("LD_LIBRARY_PATH", prepended("LD_LIBRARY_PATH", folders));
}

std::string choose_gpu_backend(const std::string& recipe, const models::RecipeOptions& options,
                               const std::string& operation, const std::string& detected) {
    const json value = options.get(recipe + "_backend");
    std::string backend = value.is_string() ? value.get<std::string>() : std::string();
    if (backend.empty()) {
        const SupportedBackends supported = get_supported_backends(recipe);
        if (supported.backends.empty()) throw UnsupportedOperationException(operation, "this system: " + detected);
        backend = supported.backends.front();
    }
    validate_recipe_backend_choice(recipe, backend);
    return backend;
}

std::string find_or_install_executable(WrappedServer& server, const std::string& recipe, const std::string& backend) {
    const BackendInstallParams& params = *find_install_params(recipe);
    const std::string own = resolve_custom_backend_binary(recipe, backend_key(recipe, backend), params.executable);
    if (!own.empty() && exists_or_throw(own)) return own;
    server.install_backend_variant(params.recipe, backend);
    return find_backend_executable(params, backend);
}

void backend_error_json(httplib::DataSink& sink, const std::string& message, int status) {
    json body_json = {{"error", {{"message", message}, {"type", kBackendErrorType}}}};
    if (status != 0) body_json["error"]["status_code"] = status;
    const std::string body = body_json.dump(-1, ' ', false, json::error_handler_t::replace);
    sink.write(body.data(), body.size());
}

GpuMediaServer::GpuMediaServer(const GpuMediaKind& kind, std::string log_level, ModelManager* model_manager,
                               BackendManager* backend_manager)
    : WrappedServer(kind.server_name, std::move(log_level), model_manager, backend_manager), kind_(kind) {}

void GpuMediaServer::check_custom_args(const models::RecipeOptions&) const {}

void GpuMediaServer::load(const std::string& model_name, const ModelInfo& model, const models::RecipeOptions& options,
                          bool) {
    LOG_INFO(kind_.server_name) << "Loading model: " << model_name;
    const std::string model_dir = require_checkpoint(model, "main", "Model path not found for checkpoint: ");
    check_custom_args(options);
    const std::string backend = choose_gpu_backend(kind_.recipe, options, kind_.operation,
                                                   "no supported GPU backend (Vulkan, Tessar, or CUDA) detected");
    const std::string executable = find_or_install_executable(*this, kind_.recipe, backend);
    launch_child({
        .spec =
            [&](const std::string&, int port) {
                BackendLaunchSpec spec{.executable = executable, .args = child_args(model_dir, port, options)};
                const std::string exe_dir =
                    utils::path_to_utf8(fs::absolute(utils::utf8_to_path(executable)).parent_path());
                if (backend == "tessar") {
                    const std::string family = get_corvane_gpu_family();
                    push_path_env(spec.env, exe_dir,
                                  family.empty() ? std::string() : existing_paths(get_basaltyn_lib_paths(family)));
                } else if (gets_cuda_paths(kind_, backend)) {
                    push_path_env(spec.env, exe_dir, "");
                }
                LOG_INFO(kind_.server_name) << "Starting " << executable << " on port " << port;
                return spec;
            },
    });
}

}  // namespace nimbo::backends
