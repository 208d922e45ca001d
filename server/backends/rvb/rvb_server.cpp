/*
 * Turns a load request into a running rvb child process. The load reads its options, makes sure an
 * executable exists, validates the NPU, pulls the model if needed and only then launches the
 * child; each step relies on the ones before it, and a throw ends the load. The loaded type picks
 * both the serve arguments and the path polled for readiness. A pull made during the load watches
 * the load's own cancel and the waiting client.
 */
#include "server/backends/rvb/rvb_server.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/backends/backend_registry.h"
#include "server/backends/rvb/rvb_args.h"
#include "server/backends/rvb/rvb_models.h"
#include "server/backends/rvb/rvb_ops.h"
#include "server/backends/rvb/rvb_pull.h"
#include "server/backends/rvb/rvb_tool.h"
#include "server/backends/server_process.h"
#include "server/models/model_manager.h"
#include "server/utils/log/console_out.h"
#include "server/utils/log/log.h"
#include "server/utils/process/process_platform.h"

namespace nimbo::backends {

namespace {

using nlohmann::json;
using namespace rvb;

constexpr const char* kTag = "Riverbolt";
constexpr int kReadinessTimeoutSeconds = 300;

// An unset option yields 0, and a value that is not numeric throws a json type error out of the
// load.
int32_t int_option(const models::RecipeOptions& options, const std::string& name) {
    const json value = options.get(name);
    if (value.is_null()) return 0;
    return value.get<int32_t>();
}

std::string text_option(const models::RecipeOptions& options, const std::string& name) {
    const json value = options.get(name);
    return value.is_null() ? std::string() : value.get<std::string>();
}

}  // namespace

RvbServer::RvbServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager)
    : WrappedServer("Riverbolt", std::move(log_level), model_manager, backend_manager) {}

ModelType RvbServer::loaded_type() const { return loaded_model_type(); }

// The qualified call reaches the base class; without the qualifier the function would call itself
// without end.
std::string RvbServer::loaded_checkpoint() const { return WrappedServer::loaded_checkpoint(); }

std::string RvbServer::get_rvb_path() const {
    const std::string path = find_rvb_executable();
    if (!path.empty()) {
        LOG_INFO(kTag) << "Found rvb at: " << path;
    } else {
        LOG_ERROR(kTag) << "rvb not found in PATH or install dir";
    }
    return path;
}

void RvbServer::load(const std::string& model_name, const ModelInfo& model, const models::RecipeOptions& options,
                     bool do_not_upgrade) {
    LOG_INFO(kTag) << "Loading model: " << model_name;
    const int32_t ctx_size = int_option(options, "ctx_size");
    // The extra arguments and the model name are handled ahead of the install and the pull, so a
    // throw from either costs no download.
    const std::vector<std::string> extra = parse_rvb_args(text_option(options, "rvb_args"), ctx_size);
    const std::string main_checkpoint = model.checkpoint("main");
    check_rvb_model_name(main_checkpoint);
    log::write_console("[Riverbolt] Options: ctx_size=" + std::to_string(ctx_size) + "\n");

    // A tool found on PATH, which counts only when the configuration prefers it, makes the install
    // unnecessary.
    if (find_system_rvb_executable().empty()) {
        try {
            install_backend_variant(kRvbRecipe, kRvbBackend);
        } catch (...) {
            // A failed install is fatal only when no executable can be found at all. Otherwise the
            // load goes on with what find_rvb_executable returns, which may be a configured
            // binary, one from PATH or one already in the install directory.
            if (find_rvb_executable().empty()) throw;
            LOG_DEBUG(kTag) << "Using system RVB from PATH";
        }
    }
    // Looked up after the install, which may have just put the file there. The same path then
    // serves validation, the version check and the launch.
    const std::string executable = get_rvb_path();

    std::string reason;
    // Runs before the pull, so a machine whose NPU cannot run models is refused without waiting
    // for a download.
    if (!rvb_validate(executable, reason))
        throw std::runtime_error("RVB NPU validation failed: " + reason + "\nVisit " + kNpuDriverInstallUrl +
                                 " for driver installation instructions.");

    // Pulled only when missing, or older than the store's version unless the
    // caller keeps what the tool has.
    const std::vector<std::string> installed = rvb_list_installed();
    // The names are compared whole, tag included: an installed "abc:1b" does not satisfy a
    // checkpoint "abc:4b".
    const bool missing = std::find(installed.begin(), installed.end(), main_checkpoint) == installed.end();
    // The short circuit asks for the model's standing only when it is installed and an upgrade is
    // allowed.
    const bool outdated = !missing && !do_not_upgrade && rvb_model_standing(executable, main_checkpoint).outdated;
    if (missing || outdated) {
        // The manager is needed only to name the registry, so a load whose model is already in
        // place works without one.
        if (model_manager_ == nullptr)
            throw std::runtime_error("Model manager is unavailable while resolving the download source for: " +
                                     main_checkpoint);
        // An outdated model passes false for do_not_upgrade, which adds "--force" to the pull; a
        // missing one passes true and is pulled without it.
        download_model(main_checkpoint, !outdated, model_manager_->registry_id_for(model).token);
    }

    // The callbacks capture this load's locals by reference, so they must not be run after load
    // returns.
    launch_child({
        .spec =
            [&](const std::string&, int port) {
                // The extra arguments follow the ones chosen for the type, and "--quiet" comes
                // last.
                std::vector<std::string> args = serve_args(port, ctx_size);
                args.insert(args.end(), extra.begin(), extra.end());
                args.push_back("--quiet");
                LOG_INFO(kTag) << "Starting rvb-server...";
                LOG_INFO("ProcessManager") << "Starting process: " << utils::format_command_line(executable, args);
                return BackendLaunchSpec{
                    .executable = executable,
                    .args = std::move(args),
                    .health_path = loaded_type() == ModelType::Classification ? "/v1/systemone/models" : "/api/tags"};
            },
        .process =
            [&] {
                if (!is_usable_rvb_path(executable)) throw std::runtime_error("RVB path contains invalid characters");
                return std::make_unique<NativeProcess>(ChildOutput{.keep = is_debug_log_level(), .capture = true});
            },
        .timeout_seconds = kReadinessTimeoutSeconds,
        .on_start_failure =
            [&](const BackendLaunchSpec&, const std::runtime_error&) {
                // A cancelled load is no fault of the installation, so the tips are left out.
                if (load_cancelled()) return;
                LOG_ERROR(kTag) << "Troubleshooting tips:";
                LOG_ERROR(kTag) << "  1. Check if RVB is installed correctly: rvb --version";
                LOG_ERROR(kTag) << "  2. Try running: rvb serve <model> --ctx-len 8192 --port 8001";
                LOG_ERROR(kTag) << "  3. Check NPU drivers are installed";
            },
    });
}

// The transcription and embedding forms name no checkpoint; for them the model is named in each
// request's "model" field. The context size is used only by the default form, where an unset
// option arrives as "--ctx-len 0".
std::vector<std::string> RvbServer::serve_args(int port, int32_t ctx_size) const {
    const std::string port_text = std::to_string(port);
    switch (loaded_type()) {
    case ModelType::Transcription:
        return {"serve", "--asr", "1", "--port", port_text, "--host", "127.0.0.1"};
    case ModelType::Embedding:
        return {"serve", "--embed", "1", "--port", port_text, "--host", "127.0.0.1"};
    case ModelType::Classification:
        return {"serve", "--decision", loaded_checkpoint(), "--port", port_text, "--host", "127.0.0.1"};
    default:
        return {"serve",  loaded_checkpoint(), "--ctx-len", std::to_string(ctx_size),
                "--port", port_text,           "--host",    "127.0.0.1"};
    }
}

std::string RvbServer::download_model(const std::string& checkpoint, bool do_not_upgrade, const std::string& registry) {
    LOG_INFO(kTag) << "Pulling model with RVB: " << checkpoint;
    const std::string executable = get_rvb_path();
    if (executable.empty()) throw MissingFileException("RVB not found");
    const std::vector<std::string> args = rvb_pull_args(checkpoint, do_not_upgrade, registry);
    LOG_INFO(kTag) << "Waiting for model download to complete...";
    // The load's caller lives until the load returns.
    const utils::HttpRequestCancel& caller = load_caller_cancel();
    // The empty callback means no progress is reported for a load's pull. The stop check is asked
    // while the tool runs, so either a cancelled load or a departed client ends the download with
    // an exception.
    run_rvb_pull(executable, args, {}, [this, &caller] { return load_cancelled() || caller.should_abort(); });
    LOG_INFO(kTag) << "Model pull completed successfully";
    return checkpoint;
}

}  // namespace nimbo::backends
