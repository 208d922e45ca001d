// MurmeloServer's upscale: the engine's own "upscale" command on the bundled
// interpreter, with the model's backend installed first. The running child
// is not used, so the server need not be loaded.

#include <cstdio>
#include <filesystem>

#include "server/backends/cli_upscale.h"
#include "server/backends/install/device_selection.h"
#include "server/backends/murmelo/murmelo_launch.h"
#include "server/backends/murmelo/murmelo_server.h"
#include "server/config/config_validation.h"
#include "server/config/runtime_config.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::backends {

namespace {

namespace fs = std::filesystem;

// Unset and null options both come back as empty text, so callers need a single empty() test to
// mean "not chosen".
std::string set_string_option(const models::RecipeOptions& options, const std::string& name) {
    if (!options.has(name)) return "";
    const nlohmann::json value = options.get(name);
    return value.is_null() ? std::string() : value.get<std::string>();  // another type: the JSON library's error
}

}  // namespace

std::string MurmeloServer::upscale(const std::string& image_base64, const std::string& model_path, double factor,
                                   const CallRecord& call) {
    const models::RecipeOptions options = loaded_recipe_options();
    std::string backend = set_string_option(options, "murmelo_backend");
    // The loaded model's own option wins, and the configured recipe backend is read only when that
    // option is empty. With no RuntimeConfig instance the text stays empty, and
    // choose_murmelo_backend is given the empty string.
    if (backend.empty())
        if (const RuntimeConfig* config = RuntimeConfig::instance())
            backend = config->recipe_string_option("murmelo", "backend");
    backend = murmelo::choose_murmelo_backend(backend);
    validate_recipe_backend_choice("murmelo", backend);
    // Installing comes before the lookup below, so that a first upscale finds the executable this
    // step provides.
    install_backend_variant(murmelo::murmelo_install_params().recipe, backend);
    std::string executable = find_backend_executable(murmelo::murmelo_install_params(), backend);
    std::error_code ec;
    // The error_code overload reports a file system error as "not there" instead of throwing, so
    // both cases end in the empty result.
    if (!fs::exists(utils::utf8_to_path(executable), ec)) {
        LOG_ERROR("Murmelo") << "murmelo binary not found at: " << executable;
        return "";
    }
    // The argument list is the engine's; the paths are filled in per call.
    std::vector<std::string> leading;
    EnvOverrides env;
    // Whatever this puts into leading precedes the "upscale" word on the command line, and env
    // goes to the tool below.
    murmelo::apply_murmelo_launch(executable, leading, env);
    apply_accelerator_device_env_vars(env, "Murmelo", backend, set_string_option(options, "murmelo_device"), "");
    CliUpscaleTool tool{
        .tag = "Murmelo",
        .temp_prefix = "murmelo-upscale-",
        .executable = executable,
        .args =
            [&](const std::string& input, const std::string& output) {
                // Works on a copy, so leading stays unchanged if the arguments are built again.
                // The lambda captures by reference and must not outlive this function.
                std::vector<std::string> args = leading;
                args.insert(args.end(), {"upscale", "--pixel-upscaler", model_path, "--input", input, "--out", output});
                // A factor of 0 or below leaves the flag out, so the engine decides. "%f" writes
                // six decimals: 2 becomes "2.000000" and 1.5 becomes "1.500000".
                if (factor > 0) {
                    char text[64];
                    std::snprintf(text, sizeof text, "%f", factor);
                    args.insert(args.end(), {"--upscale-factor", text});
                }
                return args;
            },
        .env = env,
        .done_text = "Upscale complete (",
        .failed_text = "Upscale failed (exit code: ",
        .log_timeout = true};
    return upscale_via_cli(tool, image_base64, model_path, call.cancel);
}

}  // namespace nimbo::backends
