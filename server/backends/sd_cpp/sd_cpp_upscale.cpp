// SdCppServer's upscale: sd-cli, beside the sd-server of the configured build, in
// its ESRGAN mode. The running child is not used, so the server need not be
// loaded.

#include <filesystem>

#include "server/backends/cli_upscale.h"
#include "server/backends/sd_cpp/sd_cpp_backend.h"
#include "server/backends/sd_cpp/sd_cpp_server.h"
#include "server/config/runtime_config.h"
#include "server/system_info/backend_support.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::backends {

namespace {

namespace fs = std::filesystem;

// Reads the configured recipe defaults and not the options of a loaded model, as there may be
// none. A missing configuration, an absent key or a value that is not a string leads to the same
// fallback as in load.
std::string configured_backend() {
    std::string backend;
    if (const RuntimeConfig* config = RuntimeConfig::instance()) {
        const nlohmann::json defaults = config->recipe_option_defaults("");
        const auto it = defaults.find("sd-cpp_backend");
        if (it != defaults.end() && it->is_string()) backend = it->get<std::string>();
    }
    if (backend.empty()) {
        const SupportedBackends supported = get_supported_backends("sd-cpp");
        backend = supported.backends.empty() ? "cpu" : supported.backends.front();
    }
    return backend;
}

}  // namespace

std::string SdCppServer::upscale(const std::string& image_base64, const std::string& model_path, double,
                                 const CallRecord& call) {
    const std::string backend = configured_backend();
    const std::string server = find_backend_executable(sd_cpp::sd_cpp_install_params(), backend);
    // Only the last path component changes: a server at "/opt/sd/sd-server" gives
    // "/opt/sd/sd-cli".
    const std::string cli = utils::path_to_utf8(utils::utf8_to_path(server).parent_path() / "sd-cli");
    std::error_code ec;
    // The error_code overload does not throw for a failed lookup; it returns false, so an
    // unreadable path ends in the same empty result as a missing program.
    if (!fs::exists(utils::utf8_to_path(cli), ec)) {
        LOG_ERROR("SDServer") << "sd-cli binary not found at: " << cli;
        return "";
    }
    // The launch environment is derived from the sd-cli path, so launch.executable below stands
    // for that program and not for the server.
    const sd_cpp::SdCppLaunchEnv launch = sd_cpp::sd_cpp_launch_env(sd_cpp::sd_cpp_backend_key(backend), cli);
    CliUpscaleTool tool{.tag = "SDServer",
                        .temp_prefix = "sd-upscale-",
                        .executable = launch.executable,
                        .args =
                            [&](const std::string& input, const std::string& output) {
                                // Built in a callback because the input and output paths are
                                // supplied by the helper. The model path is captured by reference
                                // and must outlive the tool, which it does within this call.
                                return std::vector<std::string>{
                                    "-M", "upscale", "--upscale-model", model_path, "-i", input, "-o", output};
                            },
                        .env = launch.env,
                        .done_text = "ESRGAN upscale complete (",
                        .failed_text = "ESRGAN upscale failed (exit code: "};
    return upscale_via_cli(tool, image_base64, model_path, call.cancel);
}

}  // namespace nimbo::backends
