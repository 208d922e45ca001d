#include "server/backends/gufo/gufo_server.h"

#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/backends/backend_manager.h"
#include "server/backends/backend_registry.h"
#include "server/backends/container_process.h"
#include "server/backends/install/version_pins.h"
#include "server/backends/llamacpp/llamacpp_ops.h"
#include "server/gguf/gguf_reader.h"
#include "server/models/catalog/scan_catalog.h"
#include "server/recipes/backend_args.h"
#include "server/system_info/backend_locations.h"
#include "server/system_info/backend_policy.h"
#include "server/system_info/host_probes.h"
#include "server/utils/log/log.h"

namespace nimbo::backends {

namespace {

constexpr const char* kRecipe = "gufo";
constexpr const char* kBackend = "tessar";
constexpr const char* kTag = "Gufo";
constexpr const char* kReleaseRepository = "gufo-engine/gufo";

// "v" + the tag of a pinned image reference, else the version as it is.
std::string release_tag_of(const std::string& version) {
    if (const auto split = split_pinned_image_reference(version)) return "v" + split->first;
    return version;
}

}  // namespace

const std::map<std::string, std::string>& gufo_draft_flags() {
    static const std::map<std::string, std::string> flags = {
        {"dflash2", "--dflash-model"}, {"mtp", "--mtp-model"}, {"dspark", "--dspark-model"}};
    return flags;
}

const std::set<std::string>& gufo_reserved_args() {
    static const std::set<std::string> reserved = {"-m",
                                                   "--model",
                                                   "-c",
                                                   "--context",
                                                   "--mmproj",
                                                   "--served-model-name",
                                                   "--speculative",
                                                   "--dflash-model",
                                                   "--dspark-model",
                                                   "--mtp-model",
                                                   "-i",
                                                   "--host",
                                                   "-p",
                                                   "--port",
                                                   "--api-key"};
    return reserved;
}

std::string gufo_draft_kind(const GgufMetadata& draft, const GgufMetadata& model) {
    if (draft.architecture == "dflash") return "dflash2";
    if (draft.architecture == "deepseek4-dspark") return "dspark";
    if (!draft.architecture.empty() && draft.architecture == model.architecture) return "mtp";
    throw std::invalid_argument("gufo runs DFlash2, MTP and DSpark drafts, not a draft with GGUF architecture '" +
                                draft.architecture + "'");
}

std::vector<std::string> build_gufo_args(const GufoArgsInput& in) {
    std::vector<std::string> args = {"serve",
                                     "llm",
                                     "--model",
                                     in.model_path,
                                     "--served-model-name",
                                     in.model_name,
                                     "--context",
                                     std::to_string(in.ctx_size),
                                     "--host",
                                     in.host,
                                     "--port",
                                     std::to_string(in.port)};
    if (!in.projector_path.empty()) args.insert(args.end(), {"--mmproj", in.projector_path});
    if (!in.draft_path.empty())
        args.insert(args.end(), {"--speculative", in.draft_kind, gufo_draft_flags().at(in.draft_kind), in.draft_path});
    if (!in.custom_args.empty()) {
        if (const std::string refusal = check_reserved_args(in.custom_args, gufo_reserved_args()); !refusal.empty())
            throw std::invalid_argument("Invalid custom gufo arguments:\n" + refusal);
        for (std::string& token : split_command_line(in.custom_args, false)) args.push_back(std::move(token));
    }
    return args;
}

BackendLaunchSpec gufo_launch_spec(GufoArgsInput input, const std::string& native_executable,
                                   const ContainerSpec* container) {
    BackendLaunchSpec spec;
    spec.executable = container ? gufo_install_params().executable : native_executable;
    input.host = container ? "0.0.0.0" : "127.0.0.1";
    spec.args = build_gufo_args(input);
    if (container) {
        for (const std::string* path : {&input.model_path, &input.projector_path, &input.draft_path}) {
            if (path->empty()) continue;
            for (std::string& shard : models::gguf_shard_paths(*path)) spec.extra_paths.push_back(std::move(shard));
        }
    }
    spec.port = input.port;
    spec.health_path = "/ready";
    return spec;
}

ReleaseAsset gufo_release_asset_for(const std::string& os, const std::string& backend, const std::string& version) {
    if (backend != kBackend || os != "windows")
        throw std::runtime_error(std::string(kRecipe) + ":" + backend + " has no release download for this platform");
    const std::string tag = release_tag_of(version);
    return {.repository = kReleaseRepository, .asset_name = "gufo-" + tag + "-windows-x86_64.zip", .release_tag = tag};
}

ReleaseAsset gufo_release_asset(const std::string& backend, const std::string& version, const std::string&) {
    return gufo_release_asset_for(current_os_name(), backend, version);
}

std::string gufo_pinned_version_match(const std::string& installed, const std::string& pinned,
                                      const std::string& bin_setting) {
    if (!bin_setting.empty() && bin_setting != "builtin" && bin_setting != "latest") return installed;
    return installed == release_tag_of(pinned) ? pinned : installed;
}

GufoServer::GufoServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager)
    : PlainForwardingServer("gufo", std::move(log_level), model_manager, backend_manager) {}

GufoServer::~GufoServer() { stop_process(); }

void GufoServer::load(const std::string& model_name, const ModelInfo& model, const models::RecipeOptions& options,
                      bool) {
    LOG_INFO(kTag) << "Loading model: " << model_name;
    const ContainerSpec* container = find_container_spec(kRecipe, kBackend);
    const bool show = log_level_ == "info" || is_debug_log_level();
    GufoArgsInput input;
    const int port = launch_child({
        .recipe = kRecipe,
        .variant = kBackend,
        .checkpoint =
            [&] {
                input.model_name = model_name;
                input.model_path = model.resolved_checkpoint_path("main");
                if (input.model_path.empty())
                    throw MissingFileException("GGUF file not found for checkpoint: " + model.checkpoint("main"));
                input.projector_path = model.resolved_checkpoint_path("mmproj");
                input.draft_path = model.resolved_checkpoint_path("draft");
                if (!input.draft_path.empty()) {
                    GgufMetadata main_header;
                    GgufMetadata draft_header;
                    llamacpp::load_gguf_metadata(main_header, input.model_path);
                    llamacpp::load_gguf_metadata(draft_header, input.draft_path);
                    input.draft_kind = gufo_draft_kind(draft_header, main_header);
                }
                input.ctx_size = options.get("ctx_size").get<int64_t>();
                input.custom_args = options.get("gufo_args").get<std::string>();
                set_device_flags(DEVICE_GPU);
                return input.model_path;
            },
        .spec =
            [&](const std::string&, int chosen) {
                input.port = chosen;
                const std::string native =
                    container ? std::string() : find_backend_executable(gufo_install_params(), kBackend);
                return gufo_launch_spec(input, native, container);
            },
        .process = [&]() -> std::unique_ptr<ServerProcess> {
            if (!container) return std::make_unique<NativeProcess>(ChildOutput{.keep = show, .capture = true});
            return std::make_unique<ContainerProcess>(ChildOutput{.keep = show, .capture = true}, kRecipe, kBackend,
                                                      model_name, *container,
                                                      container_image_reference(kRecipe, kBackend));
        },
        .timeout_seconds = 0,  // the global readiness time-out
    });
    LOG_INFO(kTag) << "Model loaded on port " << port;
}

std::string GufoOps::resolve_backend_version(const std::string& backend, const std::string& version) const {
    if (version.empty() || find_container_spec(kRecipe, backend)) return version;
    return gufo_pinned_version_match(version, get_pinned_backend_version(kRecipe, backend),
                                     get_backend_bin_setting(kRecipe, backend));
}

const BackendOps& gufo_backend_ops() {
    static const GufoOps ops;
    return ops;
}

const BackendInstallParams& gufo_install_params() {
    static const BackendInstallParams params = release_install_params(kRecipe, gufo_release_asset);
    return params;
}

}  // namespace nimbo::backends
