#include "server/backends/sd_cpp/sd_cpp_server.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "server/backends/install/device_selection.h"
#include "server/backends/sd_cpp/sd_cpp_backend.h"
#include "server/config/config_validation.h"
#include "server/recipes/backend_args.h"
#include "server/recipes/model_info.h"
#include "server/service_errors.h"
#include "server/system_info/backend_support.h"
#include "server/system_info/nvidia_gpus.h"
#include "server/utils/log.h"
#include "server/utils/path_utils.h"

namespace nimbo::backends {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sd_cpp::sd_cpp_backend_key;

constexpr const char* kTag = "SDServer";
constexpr const char* kDescription = "sd-cpp (image generation model)";
constexpr int kReadinessTimeoutSeconds = 600;

std::string string_option(const models::RecipeOptions& options, const std::string& name) {
    const json value = options.get(name);
    return value.is_string() ? value.get<std::string>() : std::string();
}

bool device_selected(const std::string& device) { return !device.empty() && device != "auto"; }

void check_main_file(const std::string& path, const ModelInfo& model) {
    if (path.empty()) throw MissingFileException("Model file not found for checkpoint: " + model.checkpoint("main"));
    std::error_code ec;
    const fs::file_status status = fs::status(utils::utf8_to_path(path), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("status", path, ec);
    if (fs::is_directory(status)) throw std::runtime_error("Model path is a directory, not a file: " + path);
    if (!fs::exists(status)) throw MissingFileException("Model file does not exist: " + path);
}

}  // namespace

SdCppServer::SdCppServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager)
    : WrappedServer("sd-server", std::move(log_level), model_manager, backend_manager) {
    LOG_DEBUG(kTag) << "Created with log_level=" << this->log_level;
}

json SdCppServer::chat_completion(const json&) {
    return error_json_from_exception(UnsupportedOperationException("Chat completion", kDescription));
}

json SdCppServer::completion(const json&) {
    return error_json_from_exception(UnsupportedOperationException("Text completion", kDescription));
}

json SdCppServer::responses(const json&) {
    return error_json_from_exception(UnsupportedOperationException("Responses", kDescription));
}

std::set<std::string> sd_cpp_reserved_flags(bool device_selected) {
    std::set<std::string> flags = {"-m",    "--model", "--diffusion-model", "--llm", "--t5xxl",
                                   "--vae", "-v",      "--listen-port"};
    if (device_selected) flags.insert("--backend");
    return flags;
}

std::vector<std::string> sd_cpp_command_args(const SdCppCommandInputs& in) {
    std::vector<std::string> args = {"--listen-port", std::to_string(in.port)};
    const bool split = (!in.text_encoder.empty() || !in.t5xxl.empty()) && !in.vae.empty();
    if (split) {
        args.insert(args.end(), {"--diffusion-model", in.main});
        if (!in.text_encoder.empty()) args.insert(args.end(), {"--llm", in.text_encoder});
        if (!in.t5xxl.empty()) args.insert(args.end(), {"--t5xxl", in.t5xxl});
        args.insert(args.end(), {"--vae", in.vae});
    } else {
        args.insert(args.end(), {"-m", in.main});
        if (!in.t5xxl.empty()) args.insert(args.end(), {"--t5xxl", in.t5xxl});
    }
    if (in.verbose) args.push_back("-v");
    std::vector<std::string> custom;
    if (!in.custom.empty()) {
        const std::string refusal = check_reserved_args(in.custom, sd_cpp_reserved_flags(in.device_selected));
        if (!refusal.empty()) throw std::invalid_argument("Invalid custom sd-server arguments:\n" + refusal);
        LOG_DEBUG(kTag) << "Adding custom arguments: " << in.custom;
        custom = split_command_line(in.custom, false);
    }
    if (in.key == "vulkan") {
        std::string applied;
        for (const char* flag : {"--vae-tiling", "--diffusion-fa"}) {
            const bool given = std::any_of(custom.begin(), custom.end(),
                                           [&](const std::string& t) { return t.size() >= 2 && t == flag; });
            if (given) continue;
            args.emplace_back(flag);
            applied += (applied.empty() ? "" : " ") + std::string(flag);
        }
        if (!applied.empty()) LOG_INFO(kTag) << "Applying Vulkan SD workaround: " << applied;
    }
    args.insert(args.end(), custom.begin(), custom.end());
    return args;
}

void SdCppServer::load(const std::string& model_name, const ModelInfo& model, const models::RecipeOptions& options,
                       bool) {
    LOG_INFO(kTag) << "Loading model: " << model_name;
    LOG_DEBUG(kTag) << "Per-model settings: " << options.to_log_string(false);
    std::string backend = string_option(options, "sd-cpp_backend");
    if (backend.empty()) {
        const SupportedBackends supported = get_supported_backends("sd-cpp");
        backend = supported.backends.empty() ? "cpu" : supported.backends.front();
    }
    const std::string key = sd_cpp_backend_key(backend);
    const std::string custom = string_option(options, "sdcpp_args");
    const std::string device_option = string_option(options, "sd-cpp_device");
    validate_recipe_backend_choice("sdcpp", backend);
    const bool gpu = backend == "tessar" || backend == "vulkan" || backend == "metal" || backend == "cuda";
    set_device_flags(gpu ? DEVICE_GPU : DEVICE_CPU);
    install_backend_variant(sd_cpp::sd_cpp_install_params().recipe, backend);

    SdCppCommandInputs in{.main = model.resolved_checkpoint_path("main"),
                          .text_encoder = model.resolved_checkpoint_path("text_encoder"),
                          .t5xxl = model.resolved_checkpoint_path("t5xxl"),
                          .vae = model.resolved_checkpoint_path("vae")};
    check_main_file(in.main, model);
    LOG_DEBUG(kTag) << "Using model: " << in.main;
    const std::string executable = find_backend_executable(sd_cpp::sd_cpp_install_params(), backend);
    const int port = choose_port();
    if (port == 0) throw std::runtime_error("Failed to find an available port");
    LOG_INFO(kTag) << "Starting server on port " << port << " (backend: " << backend << ")";
    in.port = port;
    in.verbose = is_debug_log_level();
    in.key = key;
    in.custom = custom;
    in.device_selected = device_selected(device_option);

    BackendLaunchSpec spec;
    spec.args = sd_cpp_command_args(in);
    const sd_cpp::SdCppLaunchEnv launch = sd_cpp::sd_cpp_launch_env(key, executable);
    spec.executable = launch.executable;
    spec.env = launch.env;
    if (key == "vulkan" || sd_cpp::is_tessar_backend_key(key)) {
        if (in.device_selected) {
            const std::string kind = key == "vulkan" ? "vulkan" : "tessar";
            const std::vector<ReportedDevice> devices = sd_cpp::probe_sdcpp_devices(key, executable);
            const std::string selector = device_selector_for_backend(device_option, key);
            const std::string name = resolve_selected_gpu(selector, kind, devices);
            spec.args.insert(spec.args.end(), {"--backend", name});
            LOG_INFO(kTag) << "Selecting " << name << " via --backend";
        }
    } else if (key == "cuda") {
        apply_accelerator_device_env_vars(spec.env, kTag, key, device_option, highest_nvidia_arch());
    } else if (in.device_selected && !(key == "metal" && device_option == "metal") &&
               !(key == "cpu" && device_option == "cpu")) {
        throw std::invalid_argument("Device '" + device_option + "' is incompatible with sd.cpp backend '" + key + "'");
    }
    spec.port = port;
    spec.health_path = "/";
    const bool shown = is_debug_log_level();
    start_process(std::make_unique<NativeProcess>(shown, true, launch.working_dir), spec, kReadinessTimeoutSeconds);
}

std::unique_ptr<WrappedServer> make_sd_cpp_server(const BackendServerArgs& args) {
    return std::make_unique<SdCppServer>(args.log_level, args.model_manager, args.backend_manager);
}

}  // namespace nimbo::backends
