/*
 * Loads a Murmelo model by starting the engine as a child process, and refuses the operations it
 * does not offer. load settles the backend first, then hands launch_child one callback that checks
 * the main model files and another that builds the command line and environment. Missing files are
 * reported as MissingFileException with the path or declared name. The image requests sent to the
 * running child are built separately, from the options of the loaded model.
 */
#include "server/backends/murmelo/murmelo_server.h"

#include <filesystem>
#include <stdexcept>

#include "server/backends/install/device_selection.h"
#include "server/backends/murmelo/murmelo_launch.h"
#include "server/config/config_validation.h"
#include "server/config/runtime_config.h"
#include "server/recipes/model_info.h"
#include "server/recipes/model_type_labels.h"
#include "server/service_errors.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::backends {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kTag = "Murmelo";
constexpr const char* kDescription = "murmelo (image generation model)";
// 30 minutes for the child to become ready.
constexpr int kReadinessTimeoutSeconds = 1800;

// An unset option becomes an empty text, which choose_murmelo_backend takes as a request for an
// automatic choice.
std::string string_option(const models::RecipeOptions& options, const std::string& name) {
    const json value = options.get(name);
    return value.is_null() ? std::string() : value.get<std::string>();  // another type: the JSON library's error
}

bool exists(const std::string& path) {
    std::error_code ec;
    const bool found = fs::exists(utils::utf8_to_path(path), ec);
    // Only "not found" counts as absent. Other errors, such as a denied permission, are thrown
    // with their cause, so they are not mistaken for a missing model.
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("exists", path, ec);
    return found;
}

// Stricter than exists: a folder does not count. Links are followed, so a link to a file does.
bool regular_file(const std::string& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(utils::utf8_to_path(path), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("status", path, ec);
    return fs::is_regular_file(status);
}

// Without a runtime configuration the setting reads as empty, and add_optional_files leaves out
// its flag.
std::string setting(const char* key) {
    const RuntimeConfig* config = RuntimeConfig::instance();
    return config ? config->recipe_string_option("murmelo", key) : std::string();
}

// The DiT file of "main", after checking it and the VAE and text encoder the engine needs.
std::string checked_files(const ModelInfo& model, const std::string& vae, const std::string& text_encoder) {
    const std::string main = model.resolved_checkpoint_path("main");
    // An empty path means the checkpoint could not be resolved, so the message names what the
    // model declares; the next check covers a resolved path that is not on disk.
    if (main.empty())
        throw MissingFileException("Model file not found for DiT checkpoint: " + model.checkpoint("main"));
    if (!exists(main)) throw MissingFileException("DiT model file does not exist: " + main);
    // Only a video model that declares no VAE may go without one. An image model without a VAE
    // fails, and so does a video model whose declared VAE did not resolve. A VAE path that is
    // given must exist in every case.
    const bool vae_required =
        !(model_type_from_labels(model.labels) == ModelType::Video && model.checkpoint("vae").empty());
    if ((vae_required && vae.empty()) || (!vae.empty() && !exists(vae)))
        throw MissingFileException("VAE model file not found: " + vae);
    if (text_encoder.empty() || !exists(text_encoder))
        throw MissingFileException("Text encoder model file not found: " + text_encoder);
    LOG_DEBUG(kTag) << "Using DiT: " << main;
    LOG_DEBUG(kTag) << "Using VAE: " << vae;
    LOG_DEBUG(kTag) << "Using text encoder: " << text_encoder;
    return main;
}

// The flags of the optional checkpoints the model declares, each of which must be a file, and of the
// configured LoRA and upscaler folders.
void add_optional_files(const ModelInfo& model, std::vector<std::string>& args) {
    for (const auto& [role, flag] : {std::pair{"dit_low", "--dit-low"},
                                     {"audio_vae", "--audio-vae"},
                                     {"spatial_upscaler", "--spatial-upscaler"},
                                     {"text_projection", "--text-projection"}}) {
        const std::string declared = model.checkpoint(role);
        // A role the model does not declare is skipped, but one that is declared and cannot be
        // found stops the load instead of silently starting without it.
        if (declared.empty()) continue;
        const std::string path = model.resolved_checkpoint_path(role);
        if (path.empty() || !regular_file(path))
            throw MissingFileException(std::string("Murmelo checkpoint '") + role + "' not found: " + declared);
        args.insert(args.end(), {flag, path});
    }
    // The folders are passed on as configured, without checking that they exist.
    if (const std::string dir = setting("lora_dir"); !dir.empty()) args.insert(args.end(), {"--lora-dir", dir});
    if (const std::string dir = setting("upscaler_dir"); !dir.empty()) args.insert(args.end(), {"--upscaler-dir", dir});
}

}  // namespace

MurmeloServer::MurmeloServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager)
    : WrappedServer("murmelo-server", std::move(log_level), model_manager, backend_manager) {
    LOG_DEBUG(kTag) << "Created with log_level=" << log_level_;
}

json MurmeloServer::text_refusal(const std::string& operation) const {
    return text_unsupported_by(operation, kDescription);
}

// Returned as error JSON rather than thrown, whatever the request holds.
json MurmeloServer::image_variations(const json&, const CallRecord&) {
    return error_json_from_exception(UnsupportedOperationException("Image variations", "murmelo"));
}

// The backend is chosen and validated before any file is checked, so an unusable choice fails
// early. The callbacks capture locals of this method by reference and must not be called after it
// returns. The last parameter is ignored.
void MurmeloServer::load(const std::string& model_name, const ModelInfo& model, const models::RecipeOptions& options,
                         bool) {
    LOG_INFO(kTag) << "Loading model: " << model_name;
    LOG_DEBUG(kTag) << "Per-model settings: " << options.to_log_string(false);
    const std::string backend = murmelo::choose_murmelo_backend(string_option(options, "murmelo_backend"));
    validate_recipe_backend_choice("murmelo", backend);
    const std::string device_option = string_option(options, "murmelo_device");
    set_device_flags(DEVICE_GPU);
    // Resolved once, so the file check and the command line use the same paths.
    const std::string vae = model.resolved_checkpoint_path("vae");
    const std::string text_encoder = model.resolved_checkpoint_path("text_encoder");
    launch_child({
        .recipe = murmelo::murmelo_install_params().recipe,
        .variant = backend,
        .checkpoint = [&] { return checked_files(model, vae, text_encoder); },
        .spec =
            [&](const std::string& main, int port) {
                // At this point the installed launcher; apply_murmelo_launch below swaps it for
                // the interpreter.
                std::string executable = find_backend_executable(murmelo::murmelo_install_params(), backend);
                LOG_INFO(kTag) << "Starting server on port " << port << " (backend: " << backend << ")";
                std::vector<std::string> args = {"serve",  "--dit",     main,     "--text-encoder",    text_encoder,
                                                 "--host", "127.0.0.1", "--port", std::to_string(port)};
                // checked_files accepts an empty VAE path only for a video model that declares
                // none; the flag is then left out.
                if (!vae.empty()) args.insert(args.end(), {"--vae", vae});
                add_optional_files(model, args);
                EnvOverrides env;
                // Must run before the device variables are added, because it overwrites env and
                // would discard them. The GPU choice travels through the environment, not as an
                // argument.
                murmelo::apply_murmelo_launch(executable, args, env);
                LOG_DEBUG(kTag) << "Launching bundled interpreter: " << executable;
                apply_accelerator_device_env_vars(env, kTag, backend, device_option, "");
                return BackendLaunchSpec{.executable = executable, .args = args, .env = env};
            },
        .timeout_seconds = kReadinessTimeoutSeconds,
    });
}

}  // namespace nimbo::backends
