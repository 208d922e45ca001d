#include "server/backends/talvorai_llm/talvorai_llm_server.h"

#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/backends/backend_manager.h"
#include "server/backends/backend_registry.h"
#include "server/backends/server_process.h"
#include "server/system_info/backend_policy.h"
#include "server/utils/json/json_count.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/process/process_platform.h"

namespace nimbo::backends {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kRecipe = "talvorai-llm";
constexpr const char* kBackend = "npu";
constexpr const char* kTag = "TalvorAI";

// A number as an integer (a fraction cut toward zero, a boolean as 0 or 1);
// any other type throws the JSON library's "type must be number" error.
int64_t integer_of(const json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (!value.is_number())
        throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(), &value);
    return utils::json_int64(value).value_or(0);
}

class TalvorAiLlmOps final : public BackendOps {
public:
    std::string resolve_model_file(const std::string& local_path) const override {
        return resolve_talvorai_model_dir(local_path);
    }

    // The snapshot's folder that holds genai_config.json, else the repository folder.
    std::string resolve_checkpoint_path(const ModelInfo&, const CheckpointPathRequest& request) const override {
        const std::string dir = resolve_talvorai_model_dir(request.repo_cache_dir);
        return dir.empty() ? request.repo_cache_dir : dir;
    }
};

}  // namespace

std::string resolve_talvorai_model_dir(const std::string& path) {
    const fs::path root = utils::utf8_to_path(path);
    std::error_code ec;
    if (path.empty() || !fs::exists(root, ec)) return "";
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename() == "genai_config.json" && entry.is_regular_file())
            return utils::path_to_utf8(entry.path().parent_path());
    }
    return "";
}

TalvorAiLlmServer::TalvorAiLlmServer(const std::string& log_level, ModelManager* model_manager,
                                     BackendManager* backend_manager)
    : PlainForwardingServer("TalvorAI-Server", log_level == "debug" ? "debug" : "info", model_manager,
                            backend_manager) {}

void TalvorAiLlmServer::load(const std::string& model_name, const ModelInfo& model,
                             const models::RecipeOptions& options, bool) {
    LOG_DEBUG(kTag) << "Loading model: " << model_name;
    const int64_t ctx_size = integer_of(options.get("ctx_size"));
    std::string executable;
    launch_child({
        .recipe = kRecipe,
        .variant = kBackend,
        .checkpoint =
            [&] {
                executable = find_backend_executable(talvorai_llm_install_params(), kBackend);
                if (executable.empty())
                    throw MissingFileException("TalvorAI-Server executable not found even after installation attempt");
                LOG_DEBUG(kTag) << "Found talvorai-server at: " << executable;
                const std::string model_path = model.resolved_checkpoint_path("main");
                std::error_code ec;
                if (model_path.empty() || !fs::exists(utils::utf8_to_path(model_path), ec))
                    throw MissingFileException("Model path does not exist: " + model_path);
                LOG_DEBUG(kTag) << "Model path: " << model_path;
                return model_path;
            },
        .spec =
            [&](const std::string& model_path, int port) {
                BackendLaunchSpec spec{
                    .executable = executable,
                    .args = {"-m", model_path, "--port", std::to_string(port), "--ctx-size", std::to_string(ctx_size)}};
                if (is_debug_log_level()) spec.args.push_back("--verbose");
                LOG_DEBUG(kTag) << "Starting: " << utils::format_command_line(executable, spec.args);
                return spec;
            },
    });
}

const BackendOps& talvorai_llm_backend_ops() {
    static const TalvorAiLlmOps ops;
    return ops;
}

const BackendInstallParams& talvorai_llm_install_params() {
    static const BackendInstallParams params =
        release_install_params(kRecipe, [](const std::string&, const std::string&, const std::string&) {
            return ReleaseAsset{.repository = "nimbari/talvorai-server", .asset_name = "talvorai-server-linux-x64.zip"};
        });
    return params;
}

}  // namespace nimbo::backends
